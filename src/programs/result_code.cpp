/*
 * Turns each ResultCode into the fixed lower-case text of the same name, so a code can be written
 * into replies or records as a plain string.
 */
#include "programs/result_code.h"

namespace qm::programs {

// Returns a string literal, so the pointer stays valid for the whole program and the caller must
// never free it.
const char* to_string(ResultCode code)
{
    switch (code) {
    case ResultCode::bad_name: return "bad_name";
    case ResultCode::bad_command: return "bad_command";
    case ResultCode::bad_settings: return "bad_settings";
    case ResultCode::too_many: return "too_many";
    case ResultCode::none_found: return "none_found";
    case ResultCode::busy: return "busy";
    case ResultCode::too_long: return "too_long";
    case ResultCode::declined: return "declined";
    case ResultCode::save_failed: return "save_failed";
    case ResultCode::gone: return "gone";
    case ResultCode::not_found: return "not_found";
    case ResultCode::start_failed: return "start_failed";
    case ResultCode::list_failed: return "list_failed";
    case ResultCode::changed: return "changed";
    case ResultCode::unknown_tool: return "unknown_tool";
    case ResultCode::timeout: return "timeout";
    case ResultCode::failed: return "failed";
    }
    // Reached only when code matches no case, such as a value cast from an integer; it then reads
    // as "failed", like ResultCode::failed.
    return "failed";
}

}  // namespace qm::programs
