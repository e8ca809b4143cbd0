#pragma once
// Git mode: a checkpoint of a work tree with a commit is two commits made without touching the
// work tree (the work tree's snapshot and the index's) and the untracked files of that moment.
// Taking that snapshot, listing what changed against it, and planning and taking its part of an
// undo (git puts the changed paths back; the files made since are removed). Internal to
// code/check.
//
// Threads: any thread; git runs block the caller. Snapshots of one repository take turns.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "code/check/file_changes.h"
#include "code/check/manifest.h"
#include "code/check/undo_plan.h"
#include "code/errors.h"
#include "code/paths.h"

namespace qm::code {

struct GitSnapshot {
    std::string base;  // the work tree's snapshot commit (HEAD when nothing was uncommitted)
    std::string index;  // the index's
    std::vector<std::string> untracked;  // names as bytes
};

// The folder's snapshot; none when the folder is not a work tree with a commit or git fails.
std::optional<GitSnapshot> take_git_snapshot(const std::filesystem::path& folder);

// The changes against the snapshot: changed paths and the untracked files made since (the first
// 300 with their diffs, the rest by status alone).
[[nodiscard]] CodeResult<std::vector<Change>> git_changes(const Checkpoint& checkpoint, const ToolContext& context,
                                                          int root, const std::filesystem::path& folder);

// What git restores from, found before anything changes.
struct GitUndo {
    std::string base;
    std::string index_source;
    std::filesystem::path index_file;  // git's index, kept so that a failed undo puts it back
};

// Adds to the plan the paths git puts back and the untracked files made since (to remove),
// each confined first.
[[nodiscard]] CodeResult<GitUndo> plan_git_undo(const Checkpoint& checkpoint, const ToolContext& context,
                                                const std::filesystem::path& folder, UndoPlan& plan);
// Keeps git's index and each path in the journal, then lets git restore the work tree and the
// index; false when something could not be kept or git failed.
[[nodiscard]] bool restore_from_snapshot(const GitUndo& undo, const std::vector<std::string>& paths,
                                         UndoJournal& journal, const std::filesystem::path& folder);

}  // namespace qm::code
