#include "platform/folder_handle.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/file_identity.h"
#include "platform/files.h"
#include "platform/own_temporaries.h"

namespace qm::platform {

namespace {

// Set once a call told that this kernel has no openat2; every later open walks.
std::atomic<bool> kernel_lacks_openat2{false};

// openat2 may answer EAGAIN when a rename elsewhere raced a "..": such a race is retried a
// bounded number of times, then told.
constexpr int openat2_attempts = 16;

std::vector<std::string_view> names_of(std::string_view relative)
{
    std::vector<std::string_view> names;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        std::string_view name = relative.substr(start, end - start);
        if (!name.empty() && name != ".")
            names.push_back(name);
        start = end + 1;
    }
    return names;
}

std::expected<Fd, int> open_at(int folder, const std::string& name, int flags, mode_t mode)
{
    for (;;) {
        const int fd = ::openat(folder, name.c_str(), flags, mode);
        if (fd >= 0)
            return Fd(fd);
        if (errno != EINTR)
            return std::unexpected(errno);
    }
}

// The next folder of a walk: never a link (ELOOP), never a non-folder (ENOTDIR).
std::expected<Fd, int> open_walk_step(int folder, const std::string& name)
{
    auto next = open_at(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next || next.error() != ENOTDIR)
        return next;
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return std::unexpected(ELOOP);
    return next;
}

// What opening an entry of this kind for reading gives: 0 for a regular file, else the errno
// open_regular_below tells.
int reading_refusal(mode_t mode)
{
    if (S_ISREG(mode))
        return 0;
    if (S_ISDIR(mode))
        return EISDIR;
    if (S_ISLNK(mode))
        return ELOOP;  // a last link not followed
    return ENXIO;  // a named pipe, a socket, a device
}

// Opens for reading the regular file that `open_entry` reaches (it is given the open flags), and
// nothing else: see open_regular_below.
template <class OpenEntry> std::expected<Fd, int> open_regular(OpenEntry&& open_entry)
{
    auto entry = open_entry(O_PATH);
    if (!entry)
        return entry;
    struct stat info {};
    if (::fstat(entry->get(), &info) != 0)
        return std::unexpected(errno);
    if (const int refusal = reading_refusal(info.st_mode))
        return std::unexpected(refusal);
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", entry->get());
    auto file = open_at(AT_FDCWD, proc_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (file || file.error() != ENOENT)
        return file;
    // No /proc: the name once more, looked at again before anything reads it.
    file = open_entry(O_RDONLY | O_NONBLOCK);
    if (!file)
        return file;
    if (::fstat(file->get(), &info) != 0)
        return std::unexpected(errno);
    if (const int refusal = reading_refusal(info.st_mode))
        return std::unexpected(refusal);
    return file;
}

// Flushes what a folder holds (its entries) to the disk. Best effort: file systems that cannot
// sync a folder answer EINVAL, and a failure after a rename cannot undo the rename anyway.
void sync_folder(int folder)
{
    (void)::fsync(folder);
}

// An unnamed file is named through its /proc link: linkat with AT_EMPTY_PATH needs a privilege.
bool proc_names_unnamed_files()
{
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

// Writes the bytes over the file from its start and cuts it after them.
std::expected<void, int> write_from_start(int fd, std::string_view bytes)
{
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return std::unexpected(errno);
    if (auto written = write_all(fd, bytes); !written)
        return written;
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> sync_file(int fd)
{
    if (::fsync(fd) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> write_and_sync(int fd, std::string_view bytes)
{
    if (auto written = write_from_start(fd, bytes); !written)
        return written;
    return sync_file(fd);
}

// A new file written to take a name's place in the folder: unnamed (O_TMPFILE) while it is
// written where the file system allows, so that a kill leaves nothing behind, else under a
// temporary name from the start. A temporary name still held when the object ends is removed.
class NewFile {
public:
    // Fails when the folder takes no new file (EACCES, EROFS, ENOSPC, ...).
    static std::expected<NewFile, int> make(int folder);
    NewFile(NewFile&&) = default;
    NewFile& operator=(NewFile&&) = delete;
    ~NewFile()
    {
        if (m_temporary && !m_temporary->text().empty() && !m_renamed)
            (void)::unlinkat(m_folder, m_temporary->text().c_str(), 0);
    }

    int fd() const { return m_file.get(); }

    // Gives the complete file the name where nothing holds it; EEXIST when something does.
    std::expected<void, int> take_free_name(const std::string& name)
    {
        if (!m_temporary) {
            if (::linkat(AT_FDCWD, proc_path().c_str(), m_folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return std::unexpected(errno);
        } else if (::linkat(m_folder, m_temporary->text().c_str(), m_folder, name.c_str(), 0) != 0) {
            // File systems without hard links (FAT, SMB) take the rename.
            if (errno == EEXIST)
                return std::unexpected(errno);
            return take_name_over(name);
        }
        sync_folder(m_folder);
        return {};
    }

    // Renames the complete file over the name, replacing what is there.
    std::expected<void, int> take_name_over(const std::string& name)
    {
        if (!m_temporary) {
            if (auto named = name_temporarily(); !named)
                return named;
        }
        if (::renameat(m_folder, m_temporary->text().c_str(), m_folder, name.c_str()) != 0)
            return std::unexpected(errno);
        m_renamed = true;
        sync_folder(m_folder);
        return {};
    }

private:
    NewFile(int folder, Fd file, std::optional<TemporaryName> temporary)
        : m_folder(folder),
          m_file(std::move(file)),
          m_temporary(std::move(temporary))
    {}

    std::string proc_path() const { return "/proc/self/fd/" + std::to_string(m_file.get()); }

    std::expected<void, int> name_temporarily()
    {
        for (int attempt = 0; attempt < 8; ++attempt) {
            TemporaryName temporary;
            if (::linkat(AT_FDCWD, proc_path().c_str(), m_folder, temporary.text().c_str(), AT_SYMLINK_FOLLOW) == 0) {
                m_temporary.emplace(std::move(temporary));
                return {};
            }
            if (errno != EEXIST)
                return std::unexpected(errno);
        }
        return std::unexpected(EEXIST);
    }

    int m_folder;
    Fd m_file;
    std::optional<TemporaryName> m_temporary;  // none while the file is unnamed
    bool m_renamed = false;
};

std::expected<NewFile, int> NewFile::make(int folder)
{
    if (proc_names_unnamed_files()) {
        auto unnamed = open_at(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (unnamed)
            return NewFile(folder, std::move(*unnamed), std::nullopt);
        // File systems without unnamed files (NFS, SMB, FAT, most FUSE ones) take a named one.
        if (unnamed.error() != EOPNOTSUPP && unnamed.error() != EISDIR && unnamed.error() != EINVAL)
            return std::unexpected(unnamed.error());
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        TemporaryName temporary;
        auto named = open_at(folder, temporary.text(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (named)
            return NewFile(folder, std::move(*named), std::move(temporary));
        if (named.error() != EEXIST)
            return std::unexpected(named.error());
    }
    return std::unexpected(EEXIST);
}

// Where the new file goes: only where the name is free (else EEXIST), or over whatever entry holds
// the name (a link, a pipe: it is replaced, never opened or followed).
enum class Placing { into_free_name, over_entry };

// A new file with the bytes at the name. Into a free name it goes straight from the unnamed
// file, so that no temporary name shows.
std::expected<void, int> write_new_file(int folder, const std::string& name, std::string_view bytes, Placing placing)
{
    auto file = NewFile::make(folder);
    if (!file)
        return std::unexpected(file.error());
    if (auto filled = write_and_sync(file->fd(), bytes); !filled)
        return filled;
    return placing == Placing::into_free_name ? file->take_free_name(name) : file->take_name_over(name);
}

// Replaces the regular file by a new one made the same for everyone. False, with the old file
// untouched, where that cannot be done and the file is to be written in place: the folder takes
// no new file, the new one cannot get the old one's owner, group, mode or attributes, or the
// rename is refused. A failure to write the new file's bytes (a full disk) is told.
std::expected<bool, int> replace_keeping_identity(int folder, const std::string& name, int old_file,
                                                  const struct stat& old, std::string_view bytes)
{
    // The new file is the old one's before it holds a byte, so that nobody else reads it meanwhile,
    // and again after: a write by an ordinary user clears set-id bits, and any write drops
    // file capabilities.
    auto file = NewFile::make(folder);
    if (!file || !give_identity(file->fd(), old_file, old))
        return false;
    if (auto filled = write_from_start(file->fd(), bytes); !filled)
        return std::unexpected(filled.error());
    if (!give_identity(file->fd(), old_file, old))
        return false;
    if (auto synced = sync_file(file->fd()); !synced)
        return std::unexpected(synced.error());
    // The rename may also fail where another instance of the program took the temporary name
    // for a leftover: the old file is still whole then.
    return file->take_name_over(name).has_value();
}

// An entry of the folder opened without following a link or waiting on a pipe, with its metadata.
struct OpenedFile {
    Fd fd;
    struct stat info;
};

std::expected<OpenedFile, int> open_file_in(int folder, const std::string& name, int access)
{
    auto file = open_at(folder, name, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (!file)
        return std::unexpected(file.error());
    struct stat info {};
    if (::fstat(file->get(), &info) != 0)
        return std::unexpected(errno);
    return OpenedFile{std::move(*file), info};
}

// Writes the bytes into the file itself, which keeps its inode, links, owner, group, mode and
// attributes. A write that fails partway (a full disk) puts the old bytes back at once.
std::expected<void, int> write_in_place(int folder, const std::string& name, int old_file, const struct stat& old,
                                        std::string_view bytes)
{
    auto before = read_open_file(old_file);
    if (!before)
        return std::unexpected(EIO);
    auto file = open_file_in(folder, name, O_WRONLY);
    if (!file)
        return std::unexpected(file.error());
    if (file->info.st_dev != old.st_dev || file->info.st_ino != old.st_ino)
        return std::unexpected(EAGAIN);  // another program put a new file in the name's place
    auto written = write_and_sync(file->fd.get(), bytes);
    if (!written)
        (void)write_and_sync(file->fd.get(), *before);
    // A write by an ordinary user clears set-id bits; the file's owner may set them again.
    struct stat now {};
    if (::fstat(file->fd.get(), &now) == 0 && now.st_mode != old.st_mode)
        (void)::fchmod(file->fd.get(), old.st_mode & 07777);
    return written;
}

// A regular file in the name's place. Refused when the user may not write it, as opening it for
// writing would be. Replaced by rename only when the result is the same file for everyone: one
// link, not a mount point, and owner, group, mode and extended attributes given back; otherwise
// written in place.
std::expected<void, int> write_existing_file(int folder, const std::string& name, std::string_view bytes)
{
    if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0)
        return std::unexpected(errno);
    auto opened = open_file_in(folder, name, O_RDONLY);
    if (!opened)
        return std::unexpected(opened.error());
    const Fd& old_file = opened->fd;
    const struct stat& old = opened->info;
    if (!S_ISREG(old.st_mode))
        return std::unexpected(EAGAIN);  // another program put something else in the name's place
    if (old.st_nlink == 1 && !is_mount_point(old_file.get(), folder)) {
        auto replaced = replace_keeping_identity(folder, name, old_file.get(), old, bytes);
        if (!replaced)
            return std::unexpected(replaced.error());
        if (*replaced)
            return {};
    }
    return write_in_place(folder, name, old_file.get(), old, bytes);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Fd::~Fd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

ParentAndName split_last_name(std::string_view relative)
{
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos)
        return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

std::expected<Fd, int> open_folder(const std::filesystem::path& path)
{
    return open_at(AT_FDCWD, path.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

std::expected<Fd, int> open_below_by_walk(int folder, std::string_view relative, int flags, mode_t mode)
{
    std::vector<std::string_view> names = names_of(relative);
    flags |= O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    if (names.empty())
        return open_at(folder, ".", flags, mode);
    Fd current;
    int at = folder;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (names[i] == "..")
            return std::unexpected(EXDEV);
        auto next = open_walk_step(at, std::string(names[i]));
        if (!next)
            return next;
        current = std::move(*next);
        at = current.get();
    }
    if (names.back() == "..")
        return std::unexpected(EXDEV);
    return open_at(at, std::string(names.back()), flags, mode);
}

std::expected<Fd, int> open_below(int folder, std::string_view relative, int flags, mode_t mode)
{
    if (!kernel_lacks_openat2.load(std::memory_order_relaxed)) {
        const std::string path = names_of(relative).empty() ? std::string(".") : std::string(relative);
        open_how how{};
        // openat2 refuses any flag beside O_PATH but O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC.
        const int extra = (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
        how.flags = static_cast<std::uint64_t>(flags | extra);
        const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
        how.mode = creates ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < openat2_attempts; ++attempt) {
            const long fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
            if (fd >= 0)
                return Fd(static_cast<int>(fd));
            if (errno == EINTR || errno == EAGAIN)
                continue;
            // A sandbox's system call filter may refuse openat2 with EPERM: the walk, which is
            // stricter, answers for this call.
            if (errno == EPERM)
                return open_below_by_walk(folder, relative, flags, mode);
            if (errno != ENOSYS)
                return std::unexpected(errno);
            kernel_lacks_openat2.store(true, std::memory_order_relaxed);
            break;
        }
        if (!kernel_lacks_openat2.load(std::memory_order_relaxed))
            return std::unexpected(EAGAIN);
    }
    return open_below_by_walk(folder, relative, flags, mode);
}

std::expected<Fd, int> open_regular_below(int folder, std::string_view relative, int flags)
{
    const int follow = flags & O_NOFOLLOW;
    return open_regular([&](int how) { return open_below(folder, relative, how | follow); });
}

std::expected<Fd, int> open_regular_below_by_walk(int folder, std::string_view relative)
{
    return open_regular([&](int how) { return open_below_by_walk(folder, relative, how); });
}

std::expected<Fd, int> open_regular_at(int folder, std::string_view path)
{
    const std::string text(path);
    return open_regular([&](int how) { return open_at(folder, text, how | O_NOCTTY | O_CLOEXEC, 0); });
}

std::expected<Fd, int> open_folder_below(int folder, std::string_view relative)
{
    return open_below(folder, relative, O_RDONLY | O_DIRECTORY);
}

std::expected<Fd, int> make_folders_below(int folder, std::string_view relative)
{
    auto whole = open_folder_below(folder, relative);
    if (whole || whole.error() != ENOENT)
        return whole;
    auto current = open_at(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    for (std::string_view name_view : names_of(relative)) {
        if (!current)
            return current;
        if (name_view == "..")
            return std::unexpected(EXDEV);
        const std::string name(name_view);
        auto next = open_at(current->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (!next && next.error() == ENOENT) {
            if (::mkdirat(current->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(errno);
            sync_folder(current->get());  // the new folder's entry survives a power loss
            next = open_at(current->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        }
        current = std::move(next);
    }
    return current;
}

std::expected<struct stat, int> stat_below(int folder, std::string_view relative)
{
    auto entry = open_below(folder, relative, O_PATH | O_NOFOLLOW);
    if (!entry)
        return std::unexpected(entry.error());
    struct stat info {};
    if (::fstat(entry->get(), &info) != 0)
        return std::unexpected(errno);
    return info;
}

std::expected<void, int> replace_file_at(int folder, std::string_view name_view, std::string_view bytes)
{
    const std::string name(name_view);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::unexpected(EINVAL);
    remove_leftover_temporaries(folder);
    struct stat old {};
    if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return std::unexpected(errno);
        auto made = write_new_file(folder, name, bytes, Placing::into_free_name);
        if (made || made.error() != EEXIST)
            return made;
        // Another program made the file meanwhile: it is written as any file that was there.
        if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(errno);
    }
    if (S_ISDIR(old.st_mode))
        return std::unexpected(EISDIR);
    if (S_ISREG(old.st_mode))
        return write_existing_file(folder, name, bytes);
    return write_new_file(folder, name, bytes, Placing::over_entry);
}

std::expected<void, int> remove_file_at(int folder, std::string_view name)
{
    if (::unlinkat(folder, std::string(name).c_str(), 0) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> remove_empty_folder_at(int folder, std::string_view name)
{
    if (::unlinkat(folder, std::string(name).c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(errno);
    return {};
}

}  // namespace qm::platform
