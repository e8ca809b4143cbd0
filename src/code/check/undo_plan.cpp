#include "code/check/undo_plan.h"

#include <cerrno>
#include <optional>
#include <set>
#include <variant>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/folder_handle.h"

namespace qm::code {

namespace {

using platform::Fd;

// Deeper folders than this in the way of a file are not searched: the undo is refused instead.
constexpr int max_cleared_depth = 64;

std::vector<std::string> names_of(std::string_view path)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            names.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The path of the first `count` names.
std::string first_names(const std::vector<std::string>& names, std::size_t count)
{
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            path += '/';
        path += names[i];
    }
    return path;
}

std::optional<Fd> open_at(int folder, const std::string& name, int flags)
{
    for (;;) {
        const int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC);
        if (fd >= 0)
            return Fd(fd);
        if (errno != EINTR)
            return std::nullopt;
    }
}

// What stands at a name of a folder, its own metadata (a link is not followed).
struct Entry {
    bool exists = false;
    bool failed = false;  // it could not be looked at
    struct stat info {};
};

Entry look_at(int folder, const std::string& name)
{
    Entry entry;
    if (::fstatat(folder, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) == 0)
        entry.exists = true;
    else
        entry.failed = errno != ENOENT;
    return entry;
}

// The walk from the root down to a path's parent folder, name by name, never following a link.
struct Way {
    std::vector<Fd> folders;  // the root, then each folder opened on the way
    bool complete = false;  // every folder on the way was opened: folders.back() is the parent
    bool failed = false;  // a folder on the way could not be looked at or opened
    std::optional<struct stat> blocker;  // when the walk stopped early: what is there instead of a folder
    std::size_t reached() const { return folders.size() - 1; }  // the count of folders opened below the root
    int deepest() const { return folders.back().get(); }
};

Way walk_to_parent(int root, const std::vector<std::string>& names)
{
    Way way;
    auto self = open_at(root, ".", O_PATH | O_DIRECTORY);
    if (!self) {
        way.failed = true;
        way.folders.emplace_back();
        return way;
    }
    way.folders.push_back(std::move(*self));
    while (way.reached() + 1 < names.size()) {
        const std::string& name = names[way.reached()];
        Entry entry = look_at(way.deepest(), name);
        if (!entry.exists) {
            way.failed = entry.failed;
            return way;
        }
        if (!S_ISDIR(entry.info.st_mode)) {
            way.blocker = entry.info;
            return way;
        }
        auto next = open_at(way.deepest(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (!next) {
            way.failed = true;
            return way;
        }
        way.folders.push_back(std::move(*next));
    }
    way.complete = !names.empty();
    return way;
}

// A handle of the same folder that can also be read and synced where the folder allows.
Fd readable(const Way& way)
{
    if (auto fd = open_at(way.deepest(), ".", O_RDONLY | O_DIRECTORY))
        return std::move(*fd);
    return open_at(way.deepest(), ".", O_PATH | O_DIRECTORY).value_or(Fd());
}

bool may_write_folder(int folder)
{
    return ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

// An entry that no one may change or remove, whatever its folder allows: immutable, or on a file
// system mounted read-only.
bool is_locked(int folder, const std::string& name)
{
    if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0)
        return false;
    return errno == EPERM || errno == EROFS;
}

bool holds_bytes(int folder, const std::string& name, const struct stat& info, std::string_view bytes)
{
    if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) != bytes.size())
        return false;
    auto file = open_at(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (!file)
        return false;
    auto now = platform::read_open_file(file->get(), bytes.size());
    return now && *now == bytes;
}

class PlanCheck {
public:
    PlanCheck(int root, const UndoPlan& plan) : m_root(root), m_removals(plan.removals.begin(), plan.removals.end()) {}

    bool removal_ok(const std::string& path) const
    {
        const auto names = names_of(path);
        Way way = walk_to_parent(m_root, names);
        if (way.failed)
            return false;
        if (!way.complete)
            return true;  // a folder on its way is missing or no folder: there is nothing to remove
        Entry entry = look_at(way.deepest(), names.back());
        if (entry.failed)
            return false;
        if (!entry.exists)
            return true;
        if (S_ISDIR(entry.info.st_mode))
            return may_write_folder(way.deepest()) && cleared(way.deepest(), names.back(), path, 0);
        return may_write_folder(way.deepest()) && !is_locked(way.deepest(), names.back());
    }

    // git removes what stands at the path and writes a new file (or none).
    bool git_restore_ok(const std::string& path) const
    {
        const auto names = names_of(path);
        Way way = walk_to_parent(m_root, names);
        if (!way.complete)
            return way_can_be_made(way, names);
        Entry entry = look_at(way.deepest(), names.back());
        if (entry.failed || !may_write_folder(way.deepest()))
            return false;
        if (!entry.exists)
            return true;
        if (S_ISDIR(entry.info.st_mode))
            return cleared(way.deepest(), names.back(), path, 0);
        return !is_locked(way.deepest(), names.back());
    }

    // A regular file in place is written over; anything else but a folder is replaced.
    bool copy_write_ok(const CopyWrite& write) const
    {
        const auto names = names_of(write.path);
        Way way = walk_to_parent(m_root, names);
        if (!way.complete)
            return way_can_be_made(way, names);
        Entry entry = look_at(way.deepest(), names.back());
        if (entry.failed)
            return false;
        if (!entry.exists)
            return may_write_folder(way.deepest());
        if (S_ISDIR(entry.info.st_mode))
            return may_write_folder(way.deepest()) && cleared(way.deepest(), names.back(), write.path, 0);
        if (S_ISREG(entry.info.st_mode)) {
            if (holds_bytes(way.deepest(), names.back(), entry.info, write.bytes))
                return true;
            return ::faccessat(way.deepest(), names.back().c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
        }
        return may_write_folder(way.deepest()) && !is_locked(way.deepest(), names.back());
    }

private:
    // The folders missing on a file's way can be made: the deepest existing folder may be
    // written, and a file, link or pipe standing where a folder must go is one the plan removes
    // (its own check covers its folder).
    bool way_can_be_made(const Way& way, const std::vector<std::string>& names) const
    {
        if (way.failed)
            return false;
        if (way.blocker && !m_removals.contains(first_names(names, way.reached() + 1)))
            return false;
        return may_write_folder(way.deepest());
    }

    // Whether the plan's removals leave the folder empty, so that it goes with them: it holds
    // something, everything in it is a file the plan removes or such a folder, and each of
    // these folders may be written.
    bool cleared(int parent, const std::string& name, const std::string& path, int depth) const
    {
        if (depth > max_cleared_depth)
            return false;
        auto folder = open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!folder || !may_write_folder(folder->get()))
            return false;
        const int listed = ::dup(folder->get());
        DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (!dir) {
            if (listed >= 0)
                ::close(listed);
            return false;
        }
        bool any = false;
        bool all = true;
        while (all) {
            const dirent* item = ::readdir(dir);
            if (!item)
                break;
            const std::string child(item->d_name);
            if (child == "." || child == "..")
                continue;
            any = true;
            Entry entry = look_at(folder->get(), child);
            const std::string child_path = path + "/" + child;
            if (!entry.exists)
                continue;  // gone meanwhile
            all = S_ISDIR(entry.info.st_mode) ? cleared(folder->get(), child, child_path, depth + 1)
                                              : m_removals.contains(child_path);
        }
        ::closedir(dir);
        return any && all;
    }

    int m_root;
    std::set<std::string> m_removals;
};

// ---- the journal ----

// What stood at a path before the undo changed it.
struct KeptEntry {
    enum class Kind { absent, file, link, fifo };
    std::string path;
    Kind kind = Kind::absent;
    std::string bytes;  // a file's bytes, a link's target
    mode_t mode = 0;  // permission bits of a file or pipe
    // Each folder on the way, top down: its permission bits, none when there was no folder.
    std::vector<std::optional<mode_t>> way;
};

// A folder the undo removed because it was left empty.
struct RemovedFolder {
    std::string path;
    mode_t mode = 0;
};

// A file outside the folder (git's index) before git changed it.
struct KeptIndex {
    std::filesystem::path path;
    std::optional<std::string> bytes;  // none: there was no such file
    mode_t mode = 0;
};

using JournalItem = std::variant<KeptEntry, RemovedFolder, KeptIndex>;

mode_t permission_bits(const struct stat& info)
{
    return info.st_mode & 07777;
}

std::optional<KeptEntry> capture(int root, const std::string& path)
{
    const auto names = names_of(path);
    if (names.empty())
        return std::nullopt;
    KeptEntry kept;
    kept.path = path;
    Way way = walk_to_parent(root, names);
    if (way.failed)
        return std::nullopt;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (i < way.reached()) {
            struct stat info {};
            if (::fstat(way.folders[i + 1].get(), &info) != 0)
                return std::nullopt;
            kept.way.push_back(permission_bits(info));
        } else {
            kept.way.push_back(std::nullopt);
        }
    }
    if (!way.complete)
        return kept;
    const std::string& name = names.back();
    Entry entry = look_at(way.deepest(), name);
    if (entry.failed)
        return std::nullopt;
    if (!entry.exists)
        return kept;
    kept.mode = permission_bits(entry.info);
    if (S_ISREG(entry.info.st_mode)) {
        auto file = open_at(way.deepest(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
        if (!file)
            return std::nullopt;
        auto bytes = platform::read_open_file(file->get());
        if (!bytes)
            return std::nullopt;
        kept.kind = KeptEntry::Kind::file;
        kept.bytes = std::move(*bytes);
        return kept;
    }
    if (S_ISLNK(entry.info.st_mode)) {
        std::string target(static_cast<std::size_t>(entry.info.st_size) + 1, '\0');
        const ssize_t got = ::readlinkat(way.deepest(), name.c_str(), target.data(), target.size());
        if (got < 0 || static_cast<std::size_t>(got) >= target.size())
            return std::nullopt;
        target.resize(static_cast<std::size_t>(got));
        kept.kind = KeptEntry::Kind::link;
        kept.bytes = std::move(target);
        return kept;
    }
    if (S_ISFIFO(entry.info.st_mode)) {
        kept.kind = KeptEntry::Kind::fifo;
        return kept;
    }
    return std::nullopt;  // a folder, socket or device: never something undo replaces
}

bool set_mode(int folder, const std::string& name, mode_t mode)
{
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return permission_bits(info) == mode || ::fchmodat(folder, name.c_str(), mode, 0) == 0;
}

// Makes each missing folder of the way (with the permission bits it had, or the usual ones);
// none when something else stands where a folder must go.
std::optional<Way> make_way(int root, const std::vector<std::string>& names,
                            const std::vector<std::optional<mode_t>>& modes)
{
    Way way = walk_to_parent(root, names);
    while (!way.complete) {
        if (way.failed || way.blocker)
            return std::nullopt;
        const std::size_t at = way.reached();
        const std::string& name = names[at];
        const std::optional<mode_t> mode = at < modes.size() ? modes[at] : std::nullopt;
        if (::mkdirat(way.deepest(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return std::nullopt;
        if (mode && !set_mode(way.deepest(), name, *mode))
            return std::nullopt;
        way = walk_to_parent(root, names);
        if (way.reached() <= at && !way.complete)
            return std::nullopt;
    }
    return way;
}

// Removes what stands at the name unless it is a folder holding something.
bool clear_entry(int folder, const std::string& name)
{
    Entry entry = look_at(folder, name);
    if (entry.failed)
        return false;
    if (!entry.exists)
        return true;
    const int flags = S_ISDIR(entry.info.st_mode) ? AT_REMOVEDIR : 0;
    return ::unlinkat(folder, name.c_str(), flags) == 0 || errno == ENOENT;
}

bool put_back(int root, const KeptEntry& kept)
{
    const auto names = names_of(kept.path);
    const std::string& name = names.back();
    if (kept.kind == KeptEntry::Kind::absent) {
        Way way = walk_to_parent(root, names);
        if (way.complete && !clear_entry(way.deepest(), name))
            return false;
        // The folders made for it go again when they are empty.
        for (std::size_t i = kept.way.size(); i-- > 0;) {
            if (kept.way[i])
                break;
            const std::vector<std::string> upto(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            Way parent = walk_to_parent(root, upto);
            if (parent.complete)
                (void)::unlinkat(parent.deepest(), names[i].c_str(), AT_REMOVEDIR);
        }
        return true;
    }
    auto way = make_way(root, names, kept.way);
    if (!way)
        return false;
    const int folder = way->deepest();
    Entry now = look_at(folder, name);
    if (now.failed || (now.exists && S_ISDIR(now.info.st_mode)))
        return false;
    switch (kept.kind) {
    case KeptEntry::Kind::file: {
        if (!(now.exists && holds_bytes(folder, name, now.info, kept.bytes))) {
            Fd writable = readable(*way);
            if (!platform::replace_file_at(writable.get(), name, kept.bytes))
                return false;
        }
        return set_mode(folder, name, kept.mode);
    }
    case KeptEntry::Kind::link: {
        if (now.exists && S_ISLNK(now.info.st_mode)) {
            std::string target(kept.bytes.size() + 1, '\0');
            const ssize_t got = ::readlinkat(folder, name.c_str(), target.data(), target.size());
            if (got >= 0 && static_cast<std::size_t>(got) == kept.bytes.size()
                && target.compare(0, kept.bytes.size(), kept.bytes) == 0)
                return true;
        }
        return clear_entry(folder, name) && ::symlinkat(kept.bytes.c_str(), folder, name.c_str()) == 0;
    }
    case KeptEntry::Kind::fifo: {
        if (!(now.exists && S_ISFIFO(now.info.st_mode))
            && !(clear_entry(folder, name) && ::mkfifoat(folder, name.c_str(), kept.mode) == 0))
            return false;
        return set_mode(folder, name, kept.mode);
    }
    case KeptEntry::Kind::absent: break;
    }
    return false;
}

bool put_back(int root, const RemovedFolder& removed)
{
    const auto names = names_of(removed.path);
    std::vector<std::optional<mode_t>> modes(names.size() - 1, std::nullopt);
    auto way = make_way(root, names, modes);
    if (!way)
        return false;
    if (::mkdirat(way->deepest(), names.back().c_str(), 0777) != 0 && errno != EEXIST)
        return false;
    return set_mode(way->deepest(), names.back(), removed.mode);
}

// Git's index goes back the way git itself writes it: the bytes into "index.lock", made only
// when no git run holds it, then renamed over the index.
bool put_back(int, const KeptIndex& kept)
{
    auto now = platform::read_regular_file(kept.path);
    if (kept.bytes ? (now && *now == *kept.bytes) : (!now && now.error() == platform::ReadFailure::missing))
        return true;
    if (!kept.bytes)
        return ::unlink(kept.path.c_str()) == 0;
    const std::filesystem::path lock = kept.path.string() + ".lock";
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kept.mode);
    if (fd < 0)
        return false;
    const bool written = platform::write_all(fd, *kept.bytes) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(lock.c_str(), kept.path.c_str()) != 0) {
        (void)::unlink(lock.c_str());
        return false;
    }
    return true;
}

}  // namespace

CodeResult<void> check_undo_plan(int root, const UndoPlan& plan)
{
    const PlanCheck check(root, plan);
    for (const std::string& path : plan.removals) {
        if (!check.removal_ok(path))
            return command_failed(ResultCode::restore_failed);
    }
    for (const std::string& path : plan.git_restores) {
        if (!check.git_restore_ok(path))
            return command_failed(ResultCode::restore_failed);
    }
    for (const CopyWrite& write : plan.copy_writes) {
        if (!check.copy_write_ok(write))
            return command_failed(ResultCode::restore_failed);
    }
    return {};
}

bool something_stands_at(int root, const std::string& path)
{
    const auto names = names_of(path);
    Way way = walk_to_parent(root, names);
    if (way.failed)
        return true;
    if (!way.complete)
        return false;
    Entry entry = look_at(way.deepest(), names.back());
    return entry.exists || entry.failed;
}

struct UndoJournal::State {
    int root = -1;
    std::vector<JournalItem> items;
};

UndoJournal::UndoJournal(int root) : m_state(std::make_unique<State>())
{
    m_state->root = root;
}

UndoJournal::~UndoJournal() = default;

RemoveOutcome UndoJournal::remove_file(const std::string& path)
{
    const auto names = names_of(path);
    Way way = walk_to_parent(m_state->root, names);
    if (way.failed)
        return RemoveOutcome::failed;
    if (!way.complete)
        return RemoveOutcome::absent;
    Entry entry = look_at(way.deepest(), names.back());
    if (entry.failed)
        return RemoveOutcome::failed;
    if (!entry.exists || S_ISDIR(entry.info.st_mode))
        return RemoveOutcome::absent;
    if (!keep(path))
        return RemoveOutcome::failed;
    if (::unlinkat(way.deepest(), names.back().c_str(), 0) != 0)
        return errno == ENOENT ? RemoveOutcome::absent : RemoveOutcome::failed;
    // The folders it leaves empty go too, each remembered so that a roll back makes it again.
    for (std::size_t i = way.reached(); i > 0; --i) {
        const std::string& folder_name = names[i - 1];
        struct stat info {};
        if (::fstat(way.folders[i].get(), &info) != 0
            || ::unlinkat(way.folders[i - 1].get(), folder_name.c_str(), AT_REMOVEDIR) != 0)
            break;
        m_state->items.emplace_back(RemovedFolder{first_names(names, i), permission_bits(info)});
    }
    return RemoveOutcome::removed;
}

WriteOutcome UndoJournal::write_copy(const CopyWrite& write)
{
    const auto names = names_of(write.path);
    if (names.empty())
        return WriteOutcome::failed;
    Way way = walk_to_parent(m_state->root, names);
    if (way.complete) {
        Entry entry = look_at(way.deepest(), names.back());
        if (entry.exists && holds_bytes(way.deepest(), names.back(), entry.info, write.bytes))
            return WriteOutcome::unchanged;
    }
    if (!keep(write.path))
        return WriteOutcome::failed;
    auto made = make_way(m_state->root, names, {});
    if (!made)
        return WriteOutcome::failed;
    Fd folder = readable(*made);
    if (!platform::replace_file_at(folder.get(), names.back(), write.bytes))
        return WriteOutcome::failed;
    return WriteOutcome::written;
}

bool UndoJournal::keep(const std::string& path)
{
    auto kept = capture(m_state->root, path);
    if (!kept)
        return false;
    m_state->items.emplace_back(std::move(*kept));
    return true;
}

bool UndoJournal::keep_index(const std::filesystem::path& index)
{
    KeptIndex kept{index, std::nullopt, 0644};
    struct stat info {};
    if (::lstat(index.c_str(), &info) == 0) {
        auto bytes = platform::read_regular_file(index);
        if (!bytes)
            return false;
        kept.bytes = std::move(*bytes);
        kept.mode = permission_bits(info);
    } else if (errno != ENOENT) {
        return false;
    }
    m_state->items.emplace_back(std::move(kept));
    return true;
}

bool UndoJournal::roll_back()
{
    bool whole = true;
    for (auto item = m_state->items.rbegin(); item != m_state->items.rend(); ++item)
        whole = std::visit([&](const auto& kept) { return put_back(m_state->root, kept); }, *item) && whole;
    m_state->items.clear();
    return whole;
}

}  // namespace qm::code
