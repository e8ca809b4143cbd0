// The tools "run", "list" and "search": their arguments, then the command runner and the walks.
#include "code/tools.h"

#include <algorithm>

#include <sys/stat.h>

#include "code/args.h"
#include "code/run/command_runner.h"
#include "code/walk/walk.h"
#include "core/text.h"

namespace qm::code {

namespace {

// Time limit of "run" in milliseconds when no "ms" argument is given; any given value is clamped
// to 1..max_run_ms.
constexpr std::uint64_t default_run_ms = 180000;
constexpr std::uint64_t max_run_ms = 600000;

// Every list and search walk gets the same scope: the picked folder's root, the program's own
// folders, the file limit, and is_git_name as its name test.
WalkScope walk_scope(const ToolContext& context)
{
    return WalkScope{context.root, context.own_dirs, context.file_limit, is_git_name};
}

// Where a list or search starts: the confined path, and whether it is a folder (links followed).
struct Start {
    ToolPath path;
    bool is_folder = false;
};

CodeResult<Start> resolve_start(const ToolContext& context, std::string_view text)
{
    auto path = resolve_tool_path(context, text);
    if (!path)
        return std::unexpected(path.error());
    // stat follows links, so a link to a folder starts a folder walk; any stat failure, a broken
    // link included, becomes not_found.
    struct stat st {};
    if (::stat(path->full.c_str(), &st) != 0)
        return command_failed(ResultCode::not_found);
    return Start{std::move(*path), S_ISDIR(st.st_mode)};
}

}  // namespace

CodeResult<Json> run_tool(const ToolCall& call)
{
    auto command = required_text_arg(call.args, "command");
    if (!command)
        return std::unexpected(command.error());
    // A command of only white space is refused as bad_args before anything runs.
    if (trim_white_space(*command).empty())
        return command_failed(ResultCode::bad_args);
    auto ms = number_arg(call.args, "ms", default_run_ms);
    if (!ms)
        return std::unexpected(ms.error());
    // Example: an "ms" of 0 becomes 1, and 900000 becomes 600000.
    const std::uint64_t limit = std::clamp<std::uint64_t>(*ms, 1, max_run_ms);
    // A stop already set is seen here, before any checkpoint is made.
    if (call.stop->load())
        return failure(ResultCode::coding_stopped);
    // The checkpoint must exist before the command runs; if it cannot be made, the command is
    // never started.
    auto made = ensure_checkpoint(call.target);
    if (!made)
        return std::unexpected(made.error());
    // The command runs in the target folder's path; an error from the runner itself is reported
    // through command_failed with the runner's code.
    auto outcome = run_command(call.shell, *command, call.target.folder.path, limit, *call.stop, call.output);
    if (!outcome)
        return command_failed(outcome.error());
    // Only a finished command yields a value; a timeout or a stop becomes a failure, and the
    // output collected in the outcome is not returned.
    switch (outcome->end) {
    case RunEnd::TimedOut: return failure(ResultCode::coding_command_long);
    case RunEnd::Stopped: return failure(ResultCode::coding_stopped);
    case RunEnd::Finished: break;
    }
    Json value = Json::object();
    value["exitCode"] = outcome->exit_code;
    value["output"] = std::move(outcome->output);
    value["ms"] = outcome->ms;
    return value;
}

CodeResult<Json> list_tool(const ToolCall& call)
{
    auto path = optional_text_arg(call.args, "path");
    if (!path)
        return std::unexpected(path.error());
    // Defaults to 2; list_folder treats 0 as 1 and caps the value at max_list_depth.
    auto depth = number_arg(call.args, "depth", 2);
    if (!depth)
        return std::unexpected(depth.error());
    // Without a "path" the walk starts at ".", resolved through resolve_tool_path.
    auto start = resolve_start(call.context, path->value_or("."));
    if (!start)
        return std::unexpected(start.error());
    // A file start is answered with its own relative text instead of a listing.
    if (!start->is_folder)
        return Json(start->path.actual);
    return Json(list_folder(walk_scope(call.context), start->path.full, start->path.actual, *depth));
}

CodeResult<Json> search_tool(const ToolCall& call)
{
    auto pattern = required_text_arg(call.args, "pattern");
    if (!pattern)
        return std::unexpected(pattern.error());
    auto path = optional_text_arg(call.args, "path");
    if (!path)
        return std::unexpected(path.error());
    auto glob = optional_text_arg(call.args, "glob");
    if (!glob)
        return std::unexpected(glob.error());
    // The glob is passed only when given; compile gives nullopt for an empty pattern, bad glob
    // braces, or a pattern refused both raw and escaped, and each of these becomes bad_args.
    auto query =
        SearchQuery::compile(*pattern, glob->has_value() ? std::optional<std::string_view>(**glob) : std::nullopt);
    if (!query)
        return command_failed(ResultCode::bad_args);
    auto start = resolve_start(call.context, path->value_or("."));
    if (!start)
        return std::unexpected(start.error());
    // A file start is searched alone, still subject to the glob filter.
    if (!start->is_folder)
        return Json(search_single_file(walk_scope(call.context), *query, start->path.full, start->path.actual));
    return Json(search_folder(walk_scope(call.context), *query, start->path.full, start->path.actual));
}

}  // namespace qm::code
