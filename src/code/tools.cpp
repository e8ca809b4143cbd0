/*
 * Maps a tool name to its function and runs it against a picked folder. run_code_tool first
 * canonicalises the folder and checks that it is a directory, adds the data directory as the own
 * folder that walks skip, and builds the checkpoint target from the data directory's store, the
 * session and the folder; only then does it look up the tool. The tools that read arguments return
 * an argument's error unchanged and hand the values to the file, checkpoint or git code.
 */
#include "code/tools.h"

#include <chrono>
#include <system_error>

#include "code/args.h"
#include "code/file_tools.h"
#include "code/git.h"

namespace qm::code {

namespace fs = std::filesystem;

namespace {

CodeResult<Json> start_tool(const ToolCall& call)
{
    // The elapsed time covers only ensure_checkpoint, and "booted" reports its value.
    auto began = std::chrono::steady_clock::now();
    auto made = ensure_checkpoint(call.target);
    if (!made)
        return std::unexpected(made.error());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    Json value = Json::object();
    value["booted"] = *made;
    value["ms"] = static_cast<std::uint64_t>(ms);
    return value;
}

CodeResult<Json> read_tool(const ToolCall& call)
{
    auto path = required_text_arg(call.args, "path");
    if (!path)
        return std::unexpected(path.error());
    // "from" defaults to 1 and "count" to 800.
    auto from = number_arg(call.args, "from", 1);
    if (!from)
        return std::unexpected(from.error());
    auto count = number_arg(call.args, "count", 800);
    if (!count)
        return std::unexpected(count.error());
    return read_file_tool(call.context, *path, *from, *count);
}

CodeResult<Json> write_tool(const ToolCall& call)
{
    auto path = required_text_arg(call.args, "path");
    if (!path)
        return std::unexpected(path.error());
    auto content = required_text_arg(call.args, "content");
    if (!content)
        return std::unexpected(content.error());
    return write_file_tool(call.context, *path, *content, call.target);
}

CodeResult<Json> edit_tool(const ToolCall& call)
{
    auto path = required_text_arg(call.args, "path");
    if (!path)
        return std::unexpected(path.error());
    auto old_text = required_text_arg(call.args, "oldText");
    if (!old_text)
        return std::unexpected(old_text.error());
    auto new_text = required_text_arg(call.args, "newText");
    if (!new_text)
        return std::unexpected(new_text.error());
    auto all = flag_arg(call.args, "all");
    if (!all)
        return std::unexpected(all.error());
    return edit_file_tool(call.context, *path, *old_text, *new_text, *all, call.target);
}

CodeResult<Json> changes_tool(const ToolCall& call)
{
    return list_changes(call.target, call.context);
}

CodeResult<Json> undo_tool(const ToolCall& call)
{
    auto count = undo_changes(call.target, call.context);
    if (!count)
        return std::unexpected(count.error());
    Json value = Json::object();
    // "files" is the count undo_changes returns.
    value["files"] = *count;
    return value;
}

CodeResult<Json> end_tool(const ToolCall& call)
{
    if (auto ended = end_checkpoint(call.target); !ended)
        return std::unexpected(ended.error());
    // A successful end answers with an empty object.
    return Json::object();
}

using ToolFunction = CodeResult<Json> (*)(const ToolCall&);

ToolFunction find_tool(std::string_view name)
{
    if (name == "start")
        return start_tool;
    if (name == "list")
        return list_tool;
    if (name == "read")
        return read_tool;
    if (name == "search")
        return search_tool;
    if (name == "write")
        return write_tool;
    if (name == "edit")
        return edit_tool;
    if (name == "run")
        return run_tool;
    if (name == "changes")
        return changes_tool;
    if (name == "undo")
        return undo_tool;
    // "git" uses only the folder path and ignores the arguments; the lambda captures nothing, so
    // it converts to ToolFunction.
    if (name == "git")
        return [](const ToolCall& call) -> CodeResult<Json> { return git_tool(call.target.folder.path); };
    if (name == "end")
        return end_tool;
    // An unknown name yields nullptr, which run_code_tool reports as bad_tool.
    return nullptr;
}

}  // namespace

CommandShell default_shell()
{
    // "--noprofile --norc" keeps bash from reading startup files, and "-c" makes it run the
    // command text that follows.
    return CommandShell{"bash", {"--noprofile", "--norc", "-c"}};
}

CodeResult<Json> run_code_tool(const fs::path& data_dir, const Folder& folder, std::string_view session,
                               std::string_view tool, const Json& args, const CommandShell& shell, const StopFlag& stop,
                               const OutputSink& output)
{
    std::error_code ec;
    // canonical resolves links, so `root` is the real folder, and symlink_status then tests that
    // folder itself; any failure gives coding_folder_unknown. This check comes before the tool
    // lookup, so an unknown tool in a missing folder reports coding_folder_unknown.
    fs::path root = fs::canonical(folder.path, ec);
    if (ec || !fs::is_directory(fs::symlink_status(root, ec)) || ec)
        return failure(ResultCode::coding_folder_unknown);
    ToolContext context;
    context.root = root;
    // A data directory that cannot be canonicalised is left out of own_dirs instead of failing the
    // call.
    if (fs::path own = fs::canonical(data_dir, ec); !ec)
        context.own_dirs.push_back(own);
    CheckpointTarget target{data_dir / checkpoint_store_name, std::string(session), folder};

    ToolFunction function = find_tool(tool);
    if (!function)
        return command_failed(ResultCode::bad_tool);
    // `empty` lives in this frame, which outlives the call, so the reference in ToolCall stays
    // valid; non-object arguments are replaced by it, which keeps ToolCall's rule that args is
    // always an object.
    const Json empty = Json::object();
    ToolCall call{context, target, args.is_object() ? args : empty, shell, stop, output};
    return function(call);
}

}  // namespace qm::code
