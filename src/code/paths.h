#pragma once
// Path confinement: every path a coding tool is given is meant relative to the picked folder.
// These functions turn such a text into a `ToolPath` or refuse it, so that no tool reaches
// outside the folder, into git's own files, into this program's own data folder, or under a
// Windows device name (kept so that a folder shared with Windows behaves the same).
//
// Two stages: lexical rules on the text, then a walk on disk (without following the final link)
// from the full path up to what exists, whose canonical path must lie inside the folder.
// Every "inside" test compares whole components, never text prefixes.
//
// Names on this system are bytes: a path from a call, or a name on its way, that is not valid
// UTF-8 is refused ("bad"), never converted. Names a checkpoint recorded from the disk are taken
// as the bytes they are, so that undo can act on every file a command made.
//
// Pure functions over the file system (they only probe it); safe on any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "code/errors.h"

namespace qm::code {

// What every file tool receives.
struct ToolContext {
    std::filesystem::path root;  // the picked folder, canonical
    std::vector<std::filesystem::path> own_dirs;  // the canonical data folder; empty when unknown
    std::uint64_t file_limit = 20000;  // the most files the search tool visits
};

// A path after confinement.
struct ToolPath {
    std::string shown;  // the requested path, cleaned: what diffs show
    std::string actual;  // the resolved path relative to root, as the disk names it
    std::filesystem::path full;  // canonical existing part + the names that do not exist yet
    bool existed = false;  // the whole path existed
};

// Why a path is refused; sent as the detail of "coding_path_outside".
enum class PathProblem { empty, absolute, outside, git, symlink, own, reserved, bad };

ResultCode to_result_code(PathProblem problem);
const char* to_string(PathProblem problem);
// "coding_path_outside" with the problem as detail.
CodeError path_error(PathProblem problem);

// Which lexical rules a text gets. Tool paths from calls: split at '/' and '\\', and refused
// under a drive letter, a Windows device name or a name holding ':', as on Windows (so that a
// folder shared with Windows behaves the same). Names a checkpoint recorded from the disk: only
// the rules that matter here: split at '/' only, and '\\', ':' and device names are ordinary
// bytes of a name, and so is a byte sequence that is not UTF-8.
enum class NameRules { page, recorded };

// The folder itself for list and search (an empty, "." or "./" text after trimming), else
// resolve_relative_path.
[[nodiscard]] CodeResult<ToolPath> resolve_tool_path(const ToolContext& context, std::string_view text);
// For read, write and edit: a path below the folder.
[[nodiscard]] CodeResult<ToolPath> resolve_relative_path(const ToolContext& context, std::string_view text);

// Lexical rules: the cleaned names, or the problem. Nothing is read from disk.
[[nodiscard]] std::expected<std::vector<std::string>, PathProblem>
check_relative_path(std::string_view text, NameRules rules = NameRules::page);
// The walk on disk for cleaned names.
[[nodiscard]] std::expected<ToolPath, PathProblem>
resolve_inside_folder(const std::filesystem::path& root, const std::vector<std::string>& names,
                      const std::vector<std::filesystem::path>& own_dirs, NameRules rules = NameRules::page);
// For a path stored in a checkpoint: the parent is resolved on disk, the last name is taken as
// it stands (a link is restored or removed as the link itself).
[[nodiscard]] std::expected<ToolPath, PathProblem>
resolve_recorded_path(const std::filesystem::path& root, std::string_view text,
                      const std::vector<std::filesystem::path>& own_dirs);

bool is_git_name(std::string_view name);
// A Windows device name or a name holding ':'.
bool is_reserved_name(std::string_view name);
bool is_inside_own_dir(const std::filesystem::path& path, const std::vector<std::filesystem::path>& own_dirs);
// Whether `path` is `base` or lies below it, component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace qm::code
