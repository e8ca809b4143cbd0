// The tools "run", "list" and "search" are not built yet: each answers "coding_command_failed"
// with "bad_tool" until its module replaces the function here.
#include "code/tools.h"

namespace qm::code {

CodeResult<Json> run_tool(const ToolCall&)
{
    return command_failed(ResultCode::bad_tool);
}

CodeResult<Json> list_tool(const ToolCall&)
{
    return command_failed(ResultCode::bad_tool);
}

CodeResult<Json> search_tool(const ToolCall&)
{
    return command_failed(ResultCode::bad_tool);
}

}  // namespace qm::code
