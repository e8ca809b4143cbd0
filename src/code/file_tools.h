#pragma once
// The file tools: "read" (numbered lines), "write" (a whole file) and "edit" (an exact piece of
// text). Write and edit record the file in the session's checkpoint before they change it, keep
// a file's CRLF line ends and answer {"added", "removed", "diff"}.
// Safe on any thread. Write and edit hold the file's turn (file_turns.h) from reading the file to
// writing it, so that two changes of one file at once both land.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "code/check/checkpoints.h"
#include "code/errors.h"
#include "code/paths.h"
#include "core/json.h"
#include "platform/folder_handle.h"

namespace qm::code {

inline constexpr std::uint64_t max_read_lines = 800;
inline constexpr std::size_t max_read_chars = 200000;

// {"text": numbered lines, "total": lines in the file}.
[[nodiscard]] CodeResult<Json> read_file_tool(const ToolContext& context, std::string_view path, std::uint64_t from,
                                              std::uint64_t count);
[[nodiscard]] CodeResult<Json> write_file_tool(const ToolContext& context, std::string_view path,
                                               std::string_view content, const CheckpointTarget& target);
[[nodiscard]] CodeResult<Json> edit_file_tool(const ToolContext& context, std::string_view path,
                                              std::string_view old_text, std::string_view new_text, bool all,
                                              const CheckpointTarget& target);

// Every file a tool touches is reached from a handle to the picked folder opened once for the
// call, so that a folder swapped for a link after the path was resolved cannot lead out (such a
// step is refused as "symlink").
//
// The picked folder's handle; `detail` is the failure told when it cannot be opened.
[[nodiscard]] CodeResult<platform::Fd> open_root(const ToolContext& context, ResultCode detail);
// The file's bytes, or none when the path did not exist at resolution.
[[nodiscard]] CodeResult<std::optional<std::string>> check_existing_file(int root, const ToolPath& path);
// Creates the missing folders and writes the file at its resolved place with
// platform::replace_file_at, which keeps the file what it was for everyone (owner, group, mode,
// attributes, links) and leaves the old bytes whole on a failure. A file the user may not write,
// or any failure: write_failed.
[[nodiscard]] CodeResult<void> write_file_bytes(int root, const ToolPath& path, std::string_view bytes);

}  // namespace qm::code
