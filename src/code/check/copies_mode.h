#pragma once
// Copies mode: the copies a checkpoint keeps in "files/<n>" of the session's folder, of every
// file recorded in copies mode and of untracked files in git mode: saving one before a file's
// first change, listing what changed against them, and planning their part of an undo.
// Internal to code/check; the callers hold the session's lock.
//
// Threads: any thread.
#include <filesystem>
#include <optional>
#include <string>

#include "code/check/file_changes.h"
#include "code/check/manifest.h"
#include "code/check/undo_plan.h"
#include "code/errors.h"
#include "code/paths.h"

namespace qm::code {

// Saves the file's bytes, read from below the folder's handle `root`, as the copy `name`.
[[nodiscard]] CodeResult<void> save_file_copy(const std::filesystem::path& session_dir, const std::string& name,
                                              int root, const ToolPath& path);
// The change of a recorded file against its copy; none when it is unchanged (or its copy is lost).
std::optional<Change> change_from_copy(const std::filesystem::path& session_dir, const ToolContext& context, int root,
                                       const std::string& path, const FileCopy& copy);
// Adds to the plan each recorded file: removed when it did not exist, else written back from its
// copy. Every path is confined first.
[[nodiscard]] CodeResult<void> plan_copies_undo(const Checkpoint& checkpoint, const ToolContext& context,
                                                const std::filesystem::path& session_dir, UndoPlan& plan);

}  // namespace qm::code
