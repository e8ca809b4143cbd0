#pragma once
// Checkpoints: for each agent session, what is needed to put a picked folder back as it was when
// the session began to change it. In git mode (the folder is a work tree with a commit) the
// manifest holds two commits made without touching the work tree (the work tree's snapshot and
// the index's) and the untracked files of that moment; in copies mode, and for untracked files
// in git mode, edit and write save a copy of each file before its first change.
//
// The store is "code-checkpoints" in the data folder, one folder per session with
// "manifest.json" and "files/<n>".
//
// Threads: any thread. Every load-change-save of one session's manifest happens under that
// session's lock, so two calls of one session never lose each other's records. Nothing else is
// kept in memory between calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/errors.h"
#include "code/folders.h"
#include "code/paths.h"
#include "core/json.h"

namespace qm::code {

inline constexpr std::string_view checkpoint_store_name = "code-checkpoints";
inline constexpr std::int64_t checkpoint_max_age_s = 1209600;  // 14 days

enum class CheckpointMode { git, copies };

struct FileCopy {
    std::optional<std::string> copy;  // the copy's name in "files"; none: the file did not exist
    std::optional<std::uint32_t> mode;  // written null; read as null or a number
    friend bool operator==(const FileCopy&, const FileCopy&) = default;
};

struct Checkpoint {
    std::uint32_t v = 1;
    std::string session;
    std::string folder;
    std::uint64_t created = 0;  // seconds since 1970
    CheckpointMode mode = CheckpointMode::copies;
    std::optional<std::string> base;
    std::optional<std::string> index;
    std::vector<std::string> untracked;
    std::map<std::string, FileCopy> files;  // by path, in byte order
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// What edit and write hand to record_before_change.
struct CheckpointTarget {
    std::filesystem::path store;  // the data folder joined with "code-checkpoints"
    std::string session;
    Folder folder;
};

// ---- the store ----
// The session's folder in the store, or bad_session.
[[nodiscard]] CodeResult<std::filesystem::path> checkpoint_dir(const std::filesystem::path& store,
                                                               std::string_view session);
// The manifest form (compact JSON) and its reader.
std::string write_manifest(const Checkpoint& checkpoint);
[[nodiscard]] std::optional<Checkpoint> read_manifest(std::string_view bytes);
// The session's checkpoint; none only when there is no manifest file; checkpoint_unreadable for
// a manifest that does not read; checkpoint_failed for any other failure to read it.
[[nodiscard]] CodeResult<std::optional<Checkpoint>> load_manifest(const std::filesystem::path& store,
                                                                  std::string_view session);
[[nodiscard]] CodeResult<void> save_manifest(const std::filesystem::path& store, const Checkpoint& checkpoint);
// Records the file's state before its first change in the session (a copy where needed),
// making the checkpoint when there is none.
[[nodiscard]] CodeResult<void> record_before_change(const CheckpointTarget& target, const ToolPath& path);
// The tool "end": deletes the session's checkpoint (none is no failure).
[[nodiscard]] CodeResult<void> end_checkpoint(const std::filesystem::path& store, std::string_view session);
// Deletes every checkpoint whose manifest names the folder; the count deleted.
std::size_t forget_folder_checkpoints(const std::filesystem::path& store, std::string_view folder_id);
// Deletes every checkpoint older than 14 days; the count deleted.
std::size_t sweep_old_checkpoints(const std::filesystem::path& store, std::chrono::system_clock::time_point now);
// The sweep thread's body: sweeps "code-checkpoints" in the data folder and writes
// "code checkpoints swept: <n>".
void run_checkpoint_sweep(std::filesystem::path data_dir);
// Deletes a folder with everything in it without following any link: a link in it, or in the
// folder's place, is removed as a link. A path that is not a folder is not removed (false).
bool remove_folder_tree(const std::filesystem::path& folder);

// ---- making checkpoints, changes, undo ----
// A new checkpoint in memory (not saved); git mode when git can snapshot the folder, else copies.
Checkpoint create_checkpoint(std::string_view session, std::string_view folder_id, const std::filesystem::path& folder);
// Loads the session's checkpoint, or makes and saves one: true when it was made now. Used by the
// tools "start" and "run".
[[nodiscard]] CodeResult<bool> ensure_checkpoint(const std::filesystem::path& store, std::string_view session,
                                                 std::string_view folder_id, const std::filesystem::path& folder);
// The tool "changes": {"files": [FileChange...], "diff": text}.
[[nodiscard]] CodeResult<Json> list_changes(const std::filesystem::path& store, std::string_view session,
                                            const ToolContext& context, const std::filesystem::path& folder);
// The tool "undo": the number of files restored or removed. The checkpoint stays.
[[nodiscard]] CodeResult<std::uint64_t> undo_changes(const std::filesystem::path& store, std::string_view session,
                                                     const ToolContext& context, const std::filesystem::path& folder);

// One line "<base>:<path>\n" for each index, in the given order.
std::string cat_file_requests(std::string_view base, const std::vector<std::string>& paths,
                              const std::vector<std::size_t>& indices);

}  // namespace qm::code
