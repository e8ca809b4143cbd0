#include "code/check/checkpoints.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

#include "code/check/copies_mode.h"
#include "code/check/file_changes.h"
#include "code/check/git_mode.h"
#include "code/check/undo_plan.h"
#include "code/diff.h"
#include "core/debug_log.h"
#include "core/ids.h"
#include "platform/files.h"
#include "platform/folder_handle.h"

namespace qm::code {

namespace fs = std::filesystem;

namespace {

// One lock per session (striped): every load-change-save of a manifest holds it, so two calls
// of one session never both take the copy name "files/N", nor lose each other's records.
std::mutex& session_lock(const fs::path& store, std::string_view session)
{
    static std::array<std::mutex, 64> locks;
    std::size_t hash = std::hash<std::string>{}(store.string() + '\n' + std::string(session));
    return locks[hash % locks.size()];
}

std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point time)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

CodeResult<void> record_locked(const CheckpointTarget& target, const fs::path& dir, int root, const ToolPath& path)
{
    auto loaded = load_manifest(dir, target.session);
    if (!loaded)
        return std::unexpected(loaded.error());
    Checkpoint checkpoint =
        *loaded ? std::move(**loaded) : create_checkpoint(target.session, target.folder.id, target.folder.path);
    if (checkpoint.files.contains(path.actual))
        return {};

    bool copy = false;
    if (checkpoint.mode == CheckpointMode::copies) {
        if (!path.existed) {
            checkpoint.files.emplace(path.actual, FileCopy{});
            return save_manifest(dir, checkpoint);
        }
        copy = true;
    } else {
        copy = path.existed
            && std::find(checkpoint.untracked.begin(), checkpoint.untracked.end(), path.actual)
                != checkpoint.untracked.end();
    }

    if (copy) {
        std::string name = std::to_string(checkpoint.files.size());
        if (auto saved = save_file_copy(dir, name, root, path); !saved)
            return std::unexpected(saved.error());
        checkpoint.files.emplace(path.actual, FileCopy{name, std::nullopt});
    }
    return save_manifest(dir, checkpoint);
}

// What one undo does, found before anything changes: the plan, and in git mode what git
// restores from.
struct PlannedUndo {
    UndoPlan plan;
    GitUndo git;
};

// Every path the undo will act on is confined first, so that a refused name never stops it
// midway: the recorded files, and in git mode the changed paths and the files made since.
CodeResult<PlannedUndo> plan_undo(const Checkpoint& checkpoint, const ToolContext& context, const fs::path& session_dir,
                                  const fs::path& folder)
{
    PlannedUndo planned;
    if (checkpoint.mode == CheckpointMode::git) {
        auto git = plan_git_undo(checkpoint, context, folder, planned.plan);
        if (!git)
            return std::unexpected(git.error());
        planned.git = std::move(*git);
    }
    if (auto copies = plan_copies_undo(checkpoint, context, session_dir, planned.plan); !copies)
        return std::unexpected(copies.error());
    return planned;
}

// before it changes; when a step fails, or leaves a file it had to remove, everything is put back
// and the undo answers restore_failed.
CodeResult<std::uint64_t> take_undo_steps(const PlannedUndo& planned, bool git_mode, int root, const fs::path& folder)
{
    UndoJournal journal(root);
    auto failed = [&]() -> CodeResult<std::uint64_t> {
        if (!journal.roll_back())
            write_debug_line("code undo: failed, and the folder could not be put back whole");
        return command_failed(ResultCode::restore_failed);
    };
    const UndoPlan& plan = planned.plan;
    std::uint64_t count = 0;
    for (const std::string& path : plan.removals) {
        RemoveOutcome outcome = journal.remove_file(path);
        if (outcome == RemoveOutcome::failed)
            return failed();
        count += outcome == RemoveOutcome::removed;
    }
    for (const std::string& path : plan.removals) {
        if (something_stands_at(root, path))
            return failed();
    }
    if (git_mode && !plan.git_restores.empty()) {
        if (!restore_from_snapshot(planned.git, plan.git_restores, journal, folder))
            return failed();
        count += plan.git_restores.size();
    }
    for (const CopyWrite& write : plan.copy_writes) {
        WriteOutcome outcome = journal.write_copy(write);
        if (outcome == WriteOutcome::failed)
            return failed();
        count += outcome == WriteOutcome::written;
    }
    return count;
}

}  // namespace

CodeResult<fs::path> checkpoint_dir(const fs::path& store, std::string_view session)
{
    if (session.empty() || session.size() > 64 || check_plain_id(session))
        return command_failed(ResultCode::bad_session);
    return store / std::string(session);
}

CheckpointTarget::CheckpointTarget(fs::path store, std::string session, Folder folder)
    : store(std::move(store)),
      session(std::move(session)),
      folder(std::move(folder)),
      dir(checkpoint_dir(this->store, this->session))
{}

// ---- the store ----

std::unique_lock<std::mutex> lock_checkpoint_session(const fs::path& store, std::string_view session)
{
    return std::unique_lock(session_lock(store, session));
}

// The session's checkpoint for "changes" and "undo": none, or one of another folder, is
// coding_session_unknown, so that a session's checkpoint is never applied to a folder it was
// not made in.
static CodeResult<Checkpoint> load_existing_checkpoint(const CheckpointTarget& target, const fs::path& dir)
{
    auto loaded = load_manifest(dir, target.session);
    if (!loaded)
        return std::unexpected(loaded.error());
    if (!*loaded || (*loaded)->folder != target.folder.id)
        return failure(ResultCode::coding_session_unknown);
    return std::move(**loaded);
}

CodeResult<void> record_before_change(const CheckpointTarget& target, int root, const ToolPath& path)
{
    if (!target.dir)
        return std::unexpected(target.dir.error());
    std::lock_guard lock(session_lock(target.store, target.session));
    return record_locked(target, *target.dir, root, path);
}

CodeResult<void> end_checkpoint(const CheckpointTarget& target)
{
    const auto& dir = target.dir;
    if (!dir)
        return std::unexpected(dir.error());
    std::lock_guard lock(session_lock(target.store, target.session));
    std::error_code ec;
    (void)fs::symlink_status(*dir, ec);
    if (ec)
        return {};
    // A checkpoint of another folder is left alone, as if there were none; a manifest that does
    // not read cannot tell its folder and goes.
    if (auto checkpoint = read_entry_manifest(*dir); checkpoint && checkpoint->folder != target.folder.id)
        return {};
    if (!platform::remove_folder_tree(*dir))
        return command_failed(ResultCode::checkpoint_failed);
    return {};
}

std::size_t forget_folder_checkpoints(const fs::path& store, std::string_view folder_id)
{
    std::error_code ec;
    fs::directory_iterator entries(store, ec);
    if (ec)
        return 0;
    std::size_t count = 0;
    for (const fs::directory_entry& entry : entries) {
        auto checkpoint = read_entry_manifest(entry.path());
        if (!checkpoint || checkpoint->folder != folder_id)
            continue;
        if (platform::remove_folder_tree(entry.path()))
            ++count;
    }
    return count;
}

std::size_t sweep_old_checkpoints(const fs::path& store, std::chrono::system_clock::time_point now)
{
    std::error_code ec;
    fs::directory_iterator entries(store, ec);
    if (ec)
        return 0;
    using namespace std::chrono;
    std::size_t count = 0;
    for (const fs::directory_entry& entry : entries) {
        system_clock::time_point when;
        if (auto checkpoint = read_entry_manifest(entry.path())) {
            // Beyond the clock's range: never old.
            if (checkpoint->created
                > static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::duration::max()).count()))
                continue;
            when = system_clock::time_point(seconds(static_cast<std::int64_t>(checkpoint->created)));
        } else {
            struct stat info {};
            if (::lstat(entry.path().c_str(), &info) != 0)
                continue;
            when = system_clock::time_point(seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec));
        }
        if (when > now || now - when <= seconds(checkpoint_max_age_s))
            continue;
        // A session in use (its checkpoint being made, recorded, undone or ended) is left for the
        // next sweep; the lock is only tried, so the sweep never waits behind a long undo.
        std::unique_lock lock(session_lock(store, entry.path().filename().string()), std::try_to_lock);
        if (!lock.owns_lock())
            continue;
        if (platform::remove_folder_tree(entry.path()))
            ++count;
    }
    return count;
}

void run_checkpoint_sweep(fs::path data_dir)
{
    std::size_t count = sweep_old_checkpoints(data_dir / checkpoint_store_name, std::chrono::system_clock::now());
    write_debug_line("code checkpoints swept: " + std::to_string(count));
}

// ---- making checkpoints, changes, undo ----

Checkpoint create_checkpoint(std::string_view session, std::string_view folder_id, const fs::path& folder)
{
    Checkpoint checkpoint;
    checkpoint.session = std::string(session);
    checkpoint.folder = std::string(folder_id);
    checkpoint.created = seconds_since_epoch(std::chrono::system_clock::now());
    checkpoint.mode = CheckpointMode::copies;
    if (auto snapshot = take_git_snapshot(folder)) {
        checkpoint.mode = CheckpointMode::git;
        checkpoint.base = std::move(snapshot->base);
        checkpoint.index = std::move(snapshot->index);
        checkpoint.untracked = std::move(snapshot->untracked);
    }
    return checkpoint;
}

CodeResult<bool> ensure_checkpoint(const CheckpointTarget& target)
{
    if (!target.dir)
        return std::unexpected(target.dir.error());
    std::lock_guard lock(session_lock(target.store, target.session));
    auto loaded = load_manifest(*target.dir, target.session);
    if (!loaded)
        return std::unexpected(loaded.error());
    if (*loaded)
        return false;
    if (auto saved =
            save_manifest(*target.dir, create_checkpoint(target.session, target.folder.id, target.folder.path));
        !saved)
        return std::unexpected(saved.error());
    return true;
}

CodeResult<Json> list_changes(const CheckpointTarget& target, const ToolContext& context)
{
    if (!target.dir)
        return std::unexpected(target.dir.error());
    auto loaded = load_existing_checkpoint(target, *target.dir);
    if (!loaded)
        return std::unexpected(loaded.error());
    const Checkpoint& checkpoint = *loaded;
    // Every current file is read from the picked folder's handle; a folder that cannot be
    // opened shows every file as absent.
    const platform::Fd root = platform::open_folder(context.root).value_or(platform::Fd());
    const fs::path folder = target.folder.path;

    std::vector<Change> changes;
    for (const auto& [path, copy] : checkpoint.files) {
        if (auto change = change_from_copy(*target.dir, context, root.get(), path, copy))
            changes.push_back(std::move(*change));
    }
    if (checkpoint.mode == CheckpointMode::git) {
        auto more = git_changes(checkpoint, context, root.get(), folder);
        if (!more)
            return std::unexpected(more.error());
        std::move(more->begin(), more->end(), std::back_inserter(changes));
    }
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.path < b.path; });

    Json files = Json::array();
    std::string diff;
    for (const Change& change : changes) {
        Json entry = Json::object();
        entry["path"] = change.path;
        entry["status"] = change.status;
        entry["added"] = change.added;
        entry["removed"] = change.removed;
        files.push_back(std::move(entry));
        if (diff.size() <= max_diff_chars * 4)
            diff += change.diff;
    }
    Json value = Json::object();
    value["files"] = std::move(files);
    value["diff"] = cap_text(diff);
    return value;
}

CodeResult<std::uint64_t> undo_changes(const CheckpointTarget& target, const ToolContext& context)
{
    const auto& dir = target.dir;
    if (!dir)
        return std::unexpected(dir.error());
    // The session's own records wait while its undo runs, and the sweep passes it by.
    std::lock_guard lock(session_lock(target.store, target.session));
    auto loaded = load_existing_checkpoint(target, *dir);
    if (!loaded)
        return std::unexpected(loaded.error());
    const Checkpoint& checkpoint = *loaded;
    const fs::path folder = target.folder.path;
    auto planned = plan_undo(checkpoint, context, *dir, folder);
    if (!planned)
        return std::unexpected(planned.error());
    // Every step is taken from the picked folder's handle.
    auto root = platform::open_folder(context.root);
    if (!root)
        return command_failed(ResultCode::restore_failed);
    if (auto checked = check_undo_plan(root->get(), planned->plan); !checked)
        return std::unexpected(checked.error());
    return take_undo_steps(*planned, checkpoint.mode == CheckpointMode::git, root->get(), folder);
}

}  // namespace qm::code
