#include "platform/folder_handle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/files.h"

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

// Flushes what a folder holds (its entries) to the disk. Best effort: file systems that cannot
// sync a folder answer EINVAL, and a failure after a rename cannot undo the rename anyway.
void sync_folder(int folder)
{
    (void)::fsync(folder);
}

// ".qm-<16 hex digits>.tmp": short, so that it fits beside a name of the longest length.
std::string temporary_name()
{
    std::array<unsigned char, 8> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        static std::atomic<unsigned> counter{0};
        const unsigned long long mix = (static_cast<unsigned long long>(::getpid()) << 32) ^ counter++;
        for (std::size_t i = 0; i < random.size(); ++i)
            random[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    std::string name = ".qm-";
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char b : random) {
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    return name + ".tmp";
}

// Gives the new file what the file it replaces had: owner (where allowed) and permission bits.
std::expected<void, int> take_over_attributes(int fd, const struct stat* old)
{
    if (old == nullptr)
        return {};
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid())
        (void)::fchown(fd, old->st_uid, old->st_gid);  // only a privileged process may; a failure keeps ours
    if (::fchmod(fd, old->st_mode & 07777) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> fill_and_sync(int fd, const struct stat* old, std::string_view bytes)
{
    if (auto taken = take_over_attributes(fd, old); !taken)
        return taken;
    if (auto written = write_all(fd, bytes); !written)
        return written;
    if (::fsync(fd) != 0)
        return std::unexpected(errno);
    return {};
}

// Renames the complete temporary file over the name; the temporary goes on failure.
std::expected<void, int> rename_into_place(int folder, const std::string& temporary, const std::string& name)
{
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        const int why = errno;
        (void)::unlinkat(folder, temporary.c_str(), 0);
        return std::unexpected(why);
    }
    sync_folder(folder);
    return {};
}

// The file is written unnamed (O_TMPFILE), so that a kill while it is written leaves nothing
// behind, and gets its temporary name only when it is complete. None: this file system or this
// system cannot do it, and the caller writes a named temporary file instead.
std::optional<std::expected<void, int>> replace_through_unnamed_file(int folder, const std::string& name,
                                                                     const struct stat* old, std::string_view bytes)
{
    auto file = open_at(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (!file) {
        if (file.error() == EOPNOTSUPP || file.error() == EISDIR || file.error() == EINVAL)
            return std::nullopt;
        return std::unexpected(file.error());
    }
    if (auto filled = fill_and_sync(file->get(), old, bytes); !filled)
        return filled;
    // Naming an unnamed file goes through /proc (linkat with AT_EMPTY_PATH needs a privilege).
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file->get());
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temporary = temporary_name();
        if (::linkat(AT_FDCWD, proc_path, folder, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return rename_into_place(folder, temporary, name);
        if (errno == EEXIST)
            continue;
        if (errno == ENOENT)
            return std::nullopt;  // no /proc
        return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

std::expected<void, int> replace_through_named_file(int folder, const std::string& name, const struct stat* old,
                                                    std::string_view bytes)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temporary = temporary_name();
        auto file = open_at(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (!file && file.error() == EEXIST)
            continue;
        if (!file)
            return std::unexpected(file.error());
        if (auto filled = fill_and_sync(file->get(), old, bytes); !filled) {
            (void)::unlinkat(folder, temporary.c_str(), 0);
            return filled;
        }
        return rename_into_place(folder, temporary, name);
    }
    return std::unexpected(EEXIST);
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

bool is_own_temporary_name(std::string_view name)
{
    constexpr std::string_view prefix = ".qm-";
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t digits = 16;
    if (name.size() != prefix.size() + digits + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view hex = name.substr(prefix.size(), digits);
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
    struct stat old {};
    const struct stat* kept = nullptr;
    if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode))
            return std::unexpected(EISDIR);
        if (S_ISREG(old.st_mode))
            kept = &old;
    } else if (errno != ENOENT) {
        return std::unexpected(errno);
    }
    if (auto unnamed = replace_through_unnamed_file(folder, name, kept, bytes))
        return *unnamed;
    return replace_through_named_file(folder, name, kept, bytes);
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
