#pragma once
// Checkpoints: for each agent session, what is needed to put a picked folder back as it was when
// the session began to change it: git mode when the folder is a work tree with a commit, else
// copies mode (the manifest, code/check/manifest.h, tells what each holds). In copies mode, and
// for untracked files in git mode, edit and write save a copy of each file before its first
// change.
//
// The store is "code-checkpoints" in the data folder, one folder per session with
// "manifest.json" and "files/<n>".
//
// Threads: any thread. Every load-change-save of one session's manifest, its undo and its end
// happen under that session's lock, so two calls of one session never lose each other's records
// and the sweep never removes a checkpoint in use. Nothing else is kept in memory between calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "code/check/manifest.h"
#include "code/errors.h"
#include "code/folders.h"
#include "code/paths.h"
#include "core/json.h"

namespace qm::code {

inline constexpr std::string_view checkpoint_store_name = "code-checkpoints";
inline constexpr std::int64_t checkpoint_max_age_s = 1209600;  // 14 days

// What the checkpoint tools act on, built once per call: the store, the session, the session's
// folder in the store (resolved here, once) and the call's picked folder. A malformed session id
// fails no call by itself: each entry below that needs the session's folder answers bad_session
// first, so the tools that never touch a checkpoint never see it.
struct CheckpointTarget {
    CheckpointTarget() = default;
    CheckpointTarget(std::filesystem::path store, std::string session, Folder folder);

    std::filesystem::path store;  // the data folder joined with "code-checkpoints"
    std::string session;
    Folder folder;
    CodeResult<std::filesystem::path> dir = command_failed(ResultCode::bad_session);  // or bad_session
};

// ---- the store ----
// The session's folder in the store, or bad_session. Resolved once, when a call's checkpoint
// target is built; every step after that takes the folder the target carries.
[[nodiscard]] CodeResult<std::filesystem::path> checkpoint_dir(const std::filesystem::path& store,
                                                               std::string_view session);
// Records the file's state before its first change in the session (a copy where needed, read
// from the picked folder's handle `root`), making the checkpoint when there is none.
[[nodiscard]] CodeResult<void> record_before_change(const CheckpointTarget& target, int root, const ToolPath& path);
// The tool "end": deletes the session's checkpoint (none is no failure; one made in another
// folder is left as it is).
[[nodiscard]] CodeResult<void> end_checkpoint(const CheckpointTarget& target);
// Deletes every checkpoint whose manifest names the folder; the count deleted.
std::size_t forget_folder_checkpoints(const std::filesystem::path& store, std::string_view folder_id);
// Holds the session's lock, under which its checkpoint is made, recorded into, undone and
// ended: while it is held the sweep passes the session by.
[[nodiscard]] std::unique_lock<std::mutex> lock_checkpoint_session(const std::filesystem::path& store,
                                                                   std::string_view session);
// Deletes every checkpoint older than 14 days, but none of a session in use; the count deleted.
std::size_t sweep_old_checkpoints(const std::filesystem::path& store, std::chrono::system_clock::time_point now);
// The sweep thread's body: sweeps "code-checkpoints" in the data folder and writes
// "code checkpoints swept: <n>".
void run_checkpoint_sweep(std::filesystem::path data_dir);

// ---- making checkpoints, changes, undo ----
// A new checkpoint in memory (not saved); git mode when git can snapshot the folder, else copies.
Checkpoint create_checkpoint(std::string_view session, std::string_view folder_id, const std::filesystem::path& folder);
// Loads the session's checkpoint, or makes and saves one: true when it was made now. Used by the
// tools "start" and "run".
[[nodiscard]] CodeResult<bool> ensure_checkpoint(const CheckpointTarget& target);
// The tool "changes": {"files": [FileChange...], "diff": text}. The checkpoint of the target's
// session counts only in the folder it was made in: elsewhere the session has none
// (coding_session_unknown).
[[nodiscard]] CodeResult<Json> list_changes(const CheckpointTarget& target, const ToolContext& context);
// The tool "undo": the number of files restored or removed. The checkpoint stays. Only in the
// folder the checkpoint was made in, as for "changes". Whole or nothing: every step is checked
// before the first change, and a step that fails puts back what the undo changed
// (restore_failed either way). The program's own temporary files are left alone.
[[nodiscard]] CodeResult<std::uint64_t> undo_changes(const CheckpointTarget& target, const ToolContext& context);

}  // namespace qm::code
