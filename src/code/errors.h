#pragma once
// The coding tools' result codes: every code and detail a coding call can answer, and the
// failure record the tools pass around. One closed set with one to_string; replies are built
// only from it. Pure values; safe on any thread.
#include <expected>
#include <optional>
#include <string_view>

namespace qm::code {

// Every snake_case text of the coding tools: the reply codes first, then the details, the path
// problems and the failures of adding a picked folder. A text stands here once even when it
// serves in two places ("not_found", "own").
enum class ResultCode {
    // reply codes
    coding_app_refused,
    coding_command_failed,
    coding_folder_unknown,
    coding_stopped,
    coding_command_long,
    coding_path_outside,
    coding_file_too_big,
    coding_text_not_found,
    coding_text_repeated,
    coding_session_unknown,
    // details of coding_command_failed
    bad_call,
    busy,
    crashed,
    bad_args,
    bad_tool,
    not_found,
    is_dir,
    not_a_file,
    unreadable,
    binary,
    not_utf8,
    write_failed,
    bad_session,
    checkpoint_unreadable,
    checkpoint_failed,
    git_failed,
    restore_failed,
    // the command runner's start failures
    pipe,
    denied,
    start_failed,
    // path problems (details of coding_path_outside)
    empty,
    absolute,
    outside,
    git,
    symlink,
    own,
    reserved,
    bad,
    // failures of adding a picked folder (with not_found and own above)
    not_a_dir,
    too_broad,
    bad_path,
    too_many,
    save_failed,
};

const char* to_string(ResultCode code);

// A coding call's failure: a code and, for some codes, a detail.
struct CodeError {
    ResultCode code;
    std::optional<ResultCode> detail;

    friend bool operator==(const CodeError&, const CodeError&) = default;
};

template <class T> using CodeResult = std::expected<T, CodeError>;

// "coding_command_failed" with the detail.
inline std::unexpected<CodeError> command_failed(ResultCode detail)
{
    return std::unexpected(CodeError{ResultCode::coding_command_failed, detail});
}
// A code without detail.
inline std::unexpected<CodeError> failure(ResultCode code)
{
    return std::unexpected(CodeError{code, std::nullopt});
}

}  // namespace qm::code
