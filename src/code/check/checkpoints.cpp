#include "code/check/checkpoints.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "code/check/undo_plan.h"
#include "code/diff.h"
#include "code/git.h"
#include "code/git_batch.h"
#include "code/text_rules.h"
#include "core/debug_log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/folder_handle.h"

namespace qm::code {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t restore_chunk_bytes = 6000;
constexpr std::size_t max_content_diffs = 300;

// One lock per session (striped): every load-change-save of a manifest holds it, so two calls
// of one session never both take the copy name "files/N", nor lose each other's records.
std::mutex& session_lock(const fs::path& store, std::string_view session)
{
    static std::array<std::mutex, 64> locks;
    std::size_t hash = std::hash<std::string>{}(store.string() + '\n' + std::string(session));
    return locks[hash % locks.size()];
}

// One lock per repository, keyed by the folder's canonical path: the program's own checkpoint
// creations in one repository take turns, so they never contend for git's index lock.
std::mutex& repository_lock(const fs::path& folder)
{
    static std::mutex guard;
    static std::map<std::string, std::mutex> locks;
    std::error_code ec;
    fs::path key = fs::canonical(folder, ec);
    std::lock_guard lock(guard);
    return locks[ec ? folder.string() : key.string()];
}

// The pauses before the second and later attempts of "stash create".
constexpr std::array<std::chrono::milliseconds, 3> stash_retry_pauses = {
    std::chrono::milliseconds(50), std::chrono::milliseconds(150), std::chrono::milliseconds(400)};

// The snapshot commit of the uncommitted state, "" when git confirms there is none, or none when
// git cannot tell. git answers a "stash create" that could not take the index lock as it answers
// "nothing to stash" (no output, no message), so an empty answer counts only when the index and
// the work tree then both equal HEAD; otherwise the stash is tried again after a short pause.
std::optional<std::string> stash_snapshot(const fs::path& folder)
{
    for (std::size_t attempt = 0; attempt <= stash_retry_pauses.size(); ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(stash_retry_pauses[attempt - 1]);
        auto run = run_git(folder, {"stash", "create"});
        if (!run)
            return std::nullopt;
        bool silent = run->out.empty() && run->stderr_empty;
        if (run->code == 0 && !run->out.empty())
            return trim_white_space(to_valid_utf8(run->out));
        if ((run->code == 0 || run->code == 1) && silent) {
            auto worktree = run_git(folder, {"diff", "--quiet", "HEAD", "--"});
            auto index = run_git(folder, {"diff", "--quiet", "--cached", "HEAD", "--"});
            if (worktree && index && worktree->code == 0 && index->code == 0)
                return std::string();
        }
    }
    return std::nullopt;
}

std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point time)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The bytes of a regular file below the picked folder's handle, of at most the text limit; a
// link in the file's place is not followed, and nothing but a regular file is opened.
std::expected<std::string, platform::ReadFailure> read_file_below(int root, const std::string& relative)
{
    auto file = platform::open_regular_below(root, relative, O_NOFOLLOW);
    if (!file && (file.error() == ENOENT || file.error() == ENOTDIR))
        return std::unexpected(platform::ReadFailure::missing);
    if (!file)
        return std::unexpected(file.error() == EISDIR || file.error() == ENXIO ? platform::ReadFailure::not_regular
                                                                               : platform::ReadFailure::failed);
    return platform::read_open_file(file->get(), max_text_file_bytes);
}

// Saves a copy into the session's "files" folder, replacing any file of that name whole.
bool save_copy(const fs::path& session_dir, const std::string& name, std::string_view bytes)
{
    std::error_code ec;
    fs::create_directories(session_dir / "files", ec);
    if (ec)
        return false;
    auto files = platform::open_folder(session_dir / "files");
    return files && platform::replace_file_at(files->get(), name, bytes);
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
        auto bytes = read_file_below(root, path.actual);
        if (!bytes) {
            if (bytes.error() == platform::ReadFailure::too_large)
                return failure(ResultCode::coding_file_too_big);
            return command_failed(ResultCode::checkpoint_failed);
        }
        if (!save_copy(dir, name, *bytes))
            return command_failed(ResultCode::checkpoint_failed);
        checkpoint.files.emplace(path.actual, FileCopy{name, std::nullopt});
    }
    return save_manifest(dir, checkpoint);
}

// ---- what changed ----

struct Absent {};
struct Binary {};
using FileContent = std::variant<Absent, Binary, std::string>;

struct CurrentFile {
    enum class Kind { absent, special, bytes } kind = Kind::absent;
    std::string bytes;
};

struct Change {
    std::string path;
    std::string status;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::string diff;
};

FileContent classify_content(const std::optional<std::string>& bytes)
{
    if (!bytes)
        return Absent{};
    if (bytes->size() > max_text_file_bytes || is_binary(*bytes) || !is_valid_utf8(*bytes))
        return Binary{};
    return crlf_to_lf(*bytes);
}

FileContent classify_current(const CurrentFile& file)
{
    switch (file.kind) {
    case CurrentFile::Kind::absent: return Absent{};
    case CurrentFile::Kind::special: return Binary{};
    case CurrentFile::Kind::bytes: return classify_content(file.bytes);
    }
    return Absent{};
}

CurrentFile read_current_file(const ToolContext& context, int root, std::string_view path)
{
    auto resolved = resolve_recorded_path(context.root, path, context.own_dirs);
    if (!resolved)
        return {};
    auto info = platform::stat_below(root, resolved->actual);
    if (!info)
        return {};
    // A folder, a link, a named pipe...: never opened (a writer waiting on a pipe stays waiting).
    if (!S_ISREG(info->st_mode))
        return {CurrentFile::Kind::special, {}};
    if (static_cast<std::uintmax_t>(info->st_size) > max_text_file_bytes)
        return {CurrentFile::Kind::special, {}};
    auto bytes = read_file_below(root, resolved->actual);
    if (!bytes)
        return {bytes.error() == platform::ReadFailure::missing ? CurrentFile::Kind::absent
                                                                : CurrentFile::Kind::special,
                {}};
    return {CurrentFile::Kind::bytes, std::move(*bytes)};
}

Change file_change_text(std::string path, std::string status, const FileContent& old_side, const FileContent& new_side)
{
    Change change{std::move(path), std::move(status), 0, 0, {}};
    if (std::holds_alternative<Binary>(old_side) || std::holds_alternative<Binary>(new_side)) {
        change.diff = "diff --git a/" + change.path + " b/" + change.path + "\nBinary files differ\n";
        return change;
    }
    auto text_of = [](const FileContent& side) -> std::optional<std::string_view> {
        if (auto* text = std::get_if<std::string>(&side))
            return std::string_view(*text);
        return std::nullopt;
    };
    FileDiff diff = make_file_diff(change.path, text_of(old_side), text_of(new_side));
    change.added = diff.added;
    change.removed = diff.removed;
    change.diff = std::move(diff.text);
    return change;
}

std::optional<Change> change_from_copy(const fs::path& session_dir, const ToolContext& context, int root,
                                       const std::string& path, const FileCopy& copy)
{
    std::optional<std::string> old_bytes;
    if (copy.copy) {
        auto bytes = platform::read_regular_file(session_dir / "files" / *copy.copy);
        if (!bytes)
            return std::nullopt;
        old_bytes = std::move(*bytes);
    }
    CurrentFile current = read_current_file(context, root, path);
    bool now_absent = current.kind == CurrentFile::Kind::absent;
    if (!old_bytes && now_absent)
        return std::nullopt;
    if (old_bytes && current.kind == CurrentFile::Kind::bytes && current.bytes == *old_bytes)
        return std::nullopt;
    std::string status = !old_bytes ? "added" : now_absent ? "deleted" : "modified";
    return file_change_text(path, status, classify_content(old_bytes), classify_current(current));
}

std::string status_text(char letter)
{
    if (letter == 'D')
        return "deleted";
    if (letter == 'A')
        return "added";
    return "modified";
}

// The paths changed against base, with their status letters; none when git failed.
std::optional<std::map<std::string, char>> changed_paths(const fs::path& folder, const std::string& base)
{
    auto out = run_git_ok(folder, {"diff", "--name-status", "-z", "--no-renames", "--no-ext-diff", base, "--"});
    if (!out)
        return std::nullopt;
    return split_nul_list(*out);
}

bool is_own_temporary_path(std::string_view path)
{
    return platform::is_own_temporary_name(platform::split_last_name(path).name);
}

// The untracked, not ignored files, as the bytes of their names, less the program's own
// temporary files (a write in flight, or one a kill left behind): no checkpoint records them and
// no change lists them.
std::optional<std::vector<std::string>> untracked_now(const fs::path& folder)
{
    auto out = run_git_ok(folder, {"ls-files", "--others", "--exclude-standard", "-z"});
    if (!out)
        return std::nullopt;
    std::vector<std::string> paths = split_nul_entries(*out);
    std::erase_if(paths, [](const std::string& path) { return is_own_temporary_path(path); });
    return paths;
}

// The untracked files that the checkpoint did not record (byte for byte): the files made since.
std::optional<std::vector<std::string>> new_untracked(const Checkpoint& checkpoint, const fs::path& folder)
{
    auto untracked = untracked_now(folder);
    if (!untracked)
        return std::nullopt;
    const std::set<std::string> recorded(checkpoint.untracked.begin(), checkpoint.untracked.end());
    std::erase_if(*untracked, [&](const std::string& path) { return recorded.contains(path); });
    return untracked;
}

CodeResult<std::vector<Change>> git_changes(const Checkpoint& checkpoint, const ToolContext& context, int root,
                                            const fs::path& folder)
{
    if (!is_object_id(checkpoint.base))
        return command_failed(ResultCode::checkpoint_unreadable);
    auto changed = changed_paths(folder, *checkpoint.base);
    if (!changed)
        return command_failed(ResultCode::git_failed);
    auto untracked = new_untracked(checkpoint, folder);
    if (!untracked)
        return command_failed(ResultCode::git_failed);
    for (const std::string& path : *untracked)
        changed->emplace(path, 'A');

    std::vector<std::string> wanted;
    std::size_t n = 0;
    for (const auto& [path, letter] : *changed) {
        if (n++ == max_content_diffs)
            break;
        if (letter != 'A')
            wanted.push_back(path);
    }
    auto old_contents = fetch_old_contents(folder, *checkpoint.base, wanted);

    std::vector<Change> changes;
    n = 0;
    for (const auto& [path, letter] : *changed) {
        std::string shown = to_valid_utf8(path);
        if (n++ >= max_content_diffs) {
            changes.push_back(Change{shown, status_text(letter), 0, 0, {}});
            continue;
        }
        FileContent old_side = Absent{};
        if (auto found = old_contents.find(path); found != old_contents.end())
            old_side = found->second ? classify_content(found->second) : FileContent(Binary{});
        FileContent new_side =
            letter == 'D' ? FileContent(Absent{}) : classify_current(read_current_file(context, root, path));
        if (std::holds_alternative<Absent>(old_side) && std::holds_alternative<Absent>(new_side))
            continue;
        changes.push_back(file_change_text(shown, status_text(letter), old_side, new_side));
    }
    return changes;
}

// What one undo does, found before anything changes: the plan, and in git mode the snapshot
// commits git restores from and the place of git's index.
struct PlannedUndo {
    UndoPlan plan;
    std::string base;
    std::string index_source;
    fs::path index_file;
};

// A recorded name, or one git lists, confined to the folder: the path as the disk names it.
CodeResult<std::string> confined(const ToolContext& context, const std::string& path)
{
    auto resolved = resolve_recorded_path(context.root, path, context.own_dirs);
    if (!resolved)
        return std::unexpected(path_error(resolved.error()));
    return std::move(resolved->actual);
}

// A path git restores, by its names alone: git never follows a link on a path's way (it
// replaces one that stands where a folder was), and neither do the undo's checks and journal.
CodeResult<void> confined_for_git(const ToolContext& context, const std::string& path)
{
    auto names = check_relative_path(path, NameRules::recorded);
    if (!names)
        return std::unexpected(path_error(names.error()));
    if (is_inside_own_dir(context.root / path, context.own_dirs))
        return std::unexpected(path_error(PathProblem::own));
    return {};
}

// Every path the undo will act on is confined first, so that a refused name never stops it
// midway: the recorded files, and in git mode the changed paths and the files made since.
CodeResult<PlannedUndo> plan_undo(const Checkpoint& checkpoint, const ToolContext& context, const fs::path& session_dir,
                                  const fs::path& folder)
{
    PlannedUndo planned;
    if (checkpoint.mode == CheckpointMode::git) {
        if (!is_object_id(checkpoint.base))
            return command_failed(ResultCode::checkpoint_unreadable);
        planned.base = *checkpoint.base;
        planned.index_source = checkpoint.index ? *checkpoint.index : planned.base;
        if (!is_object_id(planned.index_source))
            return command_failed(ResultCode::checkpoint_unreadable);
        auto changed = changed_paths(folder, planned.base);
        auto made = new_untracked(checkpoint, folder);
        auto index_file = git_text(folder, {"rev-parse", "--git-path", "index"});
        if (!changed || !made || !index_file || index_file->empty())
            return command_failed(ResultCode::git_failed);
        planned.index_file = folder / *index_file;
        for (const auto& [path, letter] : *changed) {
            if (auto checked = confined_for_git(context, path); !checked)
                return std::unexpected(checked.error());
            planned.plan.git_restores.push_back(path);
        }
        for (const std::string& path : *made) {
            auto actual = confined(context, path);
            if (!actual)
                return std::unexpected(actual.error());
            planned.plan.removals.push_back(std::move(*actual));
        }
    }
    for (const auto& [path, copy] : checkpoint.files) {
        auto actual = confined(context, path);
        if (!actual)
            return std::unexpected(actual.error());
        if (!copy.copy) {
            planned.plan.removals.push_back(std::move(*actual));
            continue;
        }
        auto saved = platform::read_regular_file(session_dir / "files" / *copy.copy);
        if (!saved)
            return command_failed(ResultCode::checkpoint_unreadable);
        planned.plan.copy_writes.push_back(CopyWrite{std::move(*actual), std::move(*saved)});
    }
    return planned;
}

// Cuts paths into chunks whose paths, joined by single blanks, take at most 6000 bytes.
std::vector<std::vector<std::string>> restore_chunks(const std::vector<std::string>& paths)
{
    std::vector<std::vector<std::string>> chunks;
    std::size_t used = 0;
    for (const std::string& path : paths) {
        if (chunks.empty() || (!chunks.back().empty() && used + path.size() > restore_chunk_bytes)) {
            chunks.emplace_back();
            used = 0;
        }
        chunks.back().push_back(path);
        used += path.size() + 1;
    }
    return chunks;
}

bool restore_paths(const fs::path& folder, const std::string& source, const char* which,
                   const std::vector<std::vector<std::string>>& chunks)
{
    for (const auto& chunk : chunks) {
        std::vector<std::string> args = {"restore", "--source", source, which, "--"};
        args.insert(args.end(), chunk.begin(), chunk.end());
        if (!run_git_ok(folder, args))
            return false;
    }
    return true;
}

// Takes the plan's steps: removals first (so that the places they clear are free), then git's
// restores of the work tree and the index, then the recorded copies. Each step's place is kept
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
        if (!journal.keep_index(planned.index_file))
            return failed();
        for (const std::string& path : plan.git_restores) {
            if (!journal.keep(path))
                return failed();
        }
        auto chunks = restore_chunks(plan.git_restores);
        if (!restore_paths(folder, planned.base, "--worktree", chunks)
            || !restore_paths(folder, planned.index_source, "--staged", chunks))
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

    auto make_git = [&]() -> bool {
        if (!has_git_dir(folder))
            return false;
        auto head = git_text(folder, {"rev-parse", "--verify", "-q", "HEAD"});
        if (!is_object_id(head))
            return false;
        auto snapshot = stash_snapshot(folder);
        if (!snapshot || (!snapshot->empty() && !is_object_id(snapshot)))
            return false;
        const std::string& stash = *snapshot;
        std::string base = *head;
        std::string index = *head;
        if (!stash.empty()) {
            base = stash;
            auto parent = git_text(folder, {"rev-parse", "--verify", "-q", stash + "^2"});
            index = is_object_id(parent) ? *parent : *head;
        }
        auto untracked = untracked_now(folder);
        if (!untracked)
            return false;
        checkpoint.base = base;
        checkpoint.index = index;
        checkpoint.untracked = std::move(*untracked);
        return true;
    };
    std::lock_guard lock(repository_lock(folder));
    if (make_git())
        checkpoint.mode = CheckpointMode::git;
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
