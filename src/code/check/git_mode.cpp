#include "code/check/git_mode.h"

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "code/git.h"
#include "code/git_batch.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/folder_handle.h"

namespace qm::code {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t restore_chunk_bytes = 6000;
constexpr std::size_t max_content_diffs = 300;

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

}  // namespace

std::optional<GitSnapshot> take_git_snapshot(const fs::path& folder)
{
    std::lock_guard lock(repository_lock(folder));
    if (!has_git_dir(folder))
        return std::nullopt;
    auto head = git_object_id(folder, "HEAD");
    if (!head)
        return std::nullopt;
    auto snapshot = stash_snapshot(folder);
    if (!snapshot || (!snapshot->empty() && !is_object_id(snapshot)))
        return std::nullopt;
    const std::string& stash = *snapshot;
    std::string base = *head;
    std::string index = *head;
    if (!stash.empty()) {
        base = stash;
        index = git_object_id(folder, stash + "^2").value_or(*head);
    }
    auto untracked = untracked_now(folder);
    if (!untracked)
        return std::nullopt;
    return GitSnapshot{std::move(base), std::move(index), std::move(*untracked)};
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

CodeResult<GitUndo> plan_git_undo(const Checkpoint& checkpoint, const ToolContext& context, const fs::path& folder,
                                  UndoPlan& plan)
{
    GitUndo undo;
    if (!is_object_id(checkpoint.base))
        return command_failed(ResultCode::checkpoint_unreadable);
    undo.base = *checkpoint.base;
    undo.index_source = checkpoint.index ? *checkpoint.index : undo.base;
    if (!is_object_id(undo.index_source))
        return command_failed(ResultCode::checkpoint_unreadable);
    auto changed = changed_paths(folder, undo.base);
    auto made = new_untracked(checkpoint, folder);
    auto index_file = git_text(folder, {"rev-parse", "--git-path", "index"});
    if (!changed || !made || !index_file || index_file->empty())
        return command_failed(ResultCode::git_failed);
    undo.index_file = folder / *index_file;
    for (const auto& [path, letter] : *changed) {
        if (auto checked = confined_for_git(context, path); !checked)
            return std::unexpected(checked.error());
        plan.git_restores.push_back(path);
    }
    for (const std::string& path : *made) {
        auto actual = confined(context, path);
        if (!actual)
            return std::unexpected(actual.error());
        plan.removals.push_back(std::move(*actual));
    }
    return undo;
}

bool restore_from_snapshot(const GitUndo& undo, const std::vector<std::string>& paths, UndoJournal& journal,
                           const fs::path& folder)
{
    if (!journal.keep_index(undo.index_file))
        return false;
    for (const std::string& path : paths) {
        if (!journal.keep(path))
            return false;
    }
    auto chunks = restore_chunks(paths);
    return restore_paths(folder, undo.base, "--worktree", chunks)
        && restore_paths(folder, undo.index_source, "--staged", chunks);
}

}  // namespace qm::code
