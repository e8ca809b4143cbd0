#pragma once
// The tool dispatcher: runs one coding tool inside a picked folder and gives its value or its
// failure. Runs on the calling thread (a worker of the task pool) for as long as the tool takes.
#include <filesystem>
#include <functional>
#include <string_view>

#include "code/check/checkpoints.h"
#include "code/errors.h"
#include "code/folders.h"
#include "code/paths.h"
#include "code/run/command_runner.h"
#include "code/state.h"
#include "core/json.h"

namespace qm::code {

// Everything one tool call may use.
struct ToolCall {
    const ToolContext& context;
    const CheckpointTarget& target;  // store, session and the call's folder
    const Json& args;  // always an object
    const CommandShell& shell;
    const StopFlag& stop;
    const OutputSink& output;
};

// Checks the folder, builds the context and runs the named tool.
[[nodiscard]] CodeResult<Json> run_code_tool(const std::filesystem::path& data_dir, const Folder& folder,
                                             std::string_view session, std::string_view tool, const Json& args,
                                             const CommandShell& shell, const StopFlag& stop, const OutputSink& output);

// The tools "run", "list" and "search": each reads its own arguments from call.args.
[[nodiscard]] CodeResult<Json> run_tool(const ToolCall& call);
[[nodiscard]] CodeResult<Json> list_tool(const ToolCall& call);
[[nodiscard]] CodeResult<Json> search_tool(const ToolCall& call);

// The shell "run" uses when Code::shell is unset: bash without profile or rc files.
CommandShell default_shell();

}  // namespace qm::code
