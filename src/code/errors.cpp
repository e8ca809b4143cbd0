/*
 * Maps each ResultCode to the snake_case text used in replies and details; each text is the
 * enumerator's own name. Replies are built only from these texts. The function keeps no state, so
 * it can run on any thread.
 */
#include "code/errors.h"

namespace qm::code {

const char* to_string(ResultCode code)
{
    // The switch lists every enumerator and has no default case, so each code has exactly one
    // text.
    switch (code) {
    case ResultCode::coding_app_refused: return "coding_app_refused";
    case ResultCode::coding_command_failed: return "coding_command_failed";
    case ResultCode::coding_folder_unknown: return "coding_folder_unknown";
    case ResultCode::coding_stopped: return "coding_stopped";
    case ResultCode::coding_command_long: return "coding_command_long";
    case ResultCode::coding_path_outside: return "coding_path_outside";
    case ResultCode::coding_file_too_big: return "coding_file_too_big";
    case ResultCode::coding_text_not_found: return "coding_text_not_found";
    case ResultCode::coding_text_repeated: return "coding_text_repeated";
    case ResultCode::coding_session_unknown: return "coding_session_unknown";
    case ResultCode::bad_call: return "bad_call";
    case ResultCode::busy: return "busy";
    case ResultCode::crashed: return "crashed";
    case ResultCode::bad_args: return "bad_args";
    case ResultCode::bad_tool: return "bad_tool";
    case ResultCode::not_found: return "not_found";
    case ResultCode::is_dir: return "is_dir";
    case ResultCode::not_a_file: return "not_a_file";
    case ResultCode::unreadable: return "unreadable";
    case ResultCode::binary: return "binary";
    case ResultCode::not_utf8: return "not_utf8";
    case ResultCode::write_failed: return "write_failed";
    case ResultCode::bad_session: return "bad_session";
    case ResultCode::checkpoint_unreadable: return "checkpoint_unreadable";
    case ResultCode::checkpoint_failed: return "checkpoint_failed";
    case ResultCode::git_failed: return "git_failed";
    case ResultCode::restore_failed: return "restore_failed";
    case ResultCode::pipe: return "pipe";
    case ResultCode::denied: return "denied";
    case ResultCode::start_failed: return "start_failed";
    case ResultCode::empty: return "empty";
    case ResultCode::absolute: return "absolute";
    case ResultCode::outside: return "outside";
    case ResultCode::git: return "git";
    case ResultCode::symlink: return "symlink";
    case ResultCode::own: return "own";
    case ResultCode::reserved: return "reserved";
    case ResultCode::bad: return "bad";
    case ResultCode::not_a_dir: return "not_a_dir";
    case ResultCode::too_broad: return "too_broad";
    case ResultCode::bad_path: return "bad_path";
    case ResultCode::too_many: return "too_many";
    case ResultCode::save_failed: return "save_failed";
    }
    // Reached only by a value outside the enumeration, such as an integer cast to ResultCode. It
    // answers the generic coding_command_failed instead of returning null.
    return "coding_command_failed";
}

}  // namespace qm::code
