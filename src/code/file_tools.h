#pragma once
// The file tools: "read" (numbered lines), "write" (a whole file) and "edit" (an exact piece of
// text). Write and edit record the file in the session's checkpoint before they change it, keep
// a file's CRLF line ends and answer {"added", "removed", "diff"}.
// Safe on any thread; they take no lock of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "code/check/checkpoints.h"
#include "code/errors.h"
#include "code/paths.h"
#include "core/json.h"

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

// The file's bytes, or none when the path did not exist at resolution.
[[nodiscard]] CodeResult<std::optional<std::string>> check_existing_file(const ToolPath& path);
// Creates the missing folders and writes the file.
[[nodiscard]] CodeResult<void> write_file_bytes(const ToolPath& path, std::string_view bytes);

}  // namespace qm::code
