/*
 * Whole-file reading and replacing on raw descriptors. write_file_replacing writes and syncs a
 * temporary sibling through write_all, renames it over the target and syncs the folder, removing
 * the temporary after any failure. read_regular_file opens without blocking and passes the
 * descriptor to read_open_file, which accepts only a regular file within the size limit.
 */
#include "platform/files.h"

#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {

std::string errno_text(std::string_view what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

std::expected<void, int> write_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing would otherwise loop forever, so it ends with EIO.
        if (n <= 0)
            return std::unexpected(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                                                      mode_t mode)
{
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return std::unexpected("create " + path.parent_path().string() + ": " + error.message());
    // The temporary sits in the target's own folder, for example /a/b.json.tmp for /a/b.json, so
    // the rename stays within one file system.
    const std::filesystem::path tmp = path.string() + ".tmp";
    const std::string what = "write " + tmp.string();
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link rather than
    // writing through it.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return std::unexpected(errno_text(what, errno));
    auto fail = [&](int why) -> std::expected<void, std::string> {
        std::filesystem::remove(tmp, error);
        return std::unexpected(errno_text(what, why));
    };
    // A file left by an earlier run keeps its old mode on O_TRUNC: take away what `mode` does not
    // grant, so that a private file never stays readable by others.
    struct stat info {};
    // For example, a leftover file at 0666 with mode 0600 has 066 beyond it and is set to 0600; a
    // file already within mode is left alone.
    if (::fstat(fd, &info) == 0 && (info.st_mode & 07777 & ~mode) != 0 && ::fchmod(fd, info.st_mode & mode) != 0) {
        const int why = errno;
        ::close(fd);
        return fail(why);
    }
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return fail(written.error());
    }
    // A failed fsync still closes the descriptor, and the failure told is fsync's own.
    const bool synced = ::fsync(fd) == 0;
    // errno is saved at once because close may overwrite it; when only close fails, close's errno
    // is reported.
    const int sync_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed)
        return fail(synced ? errno : sync_errno);
    std::filesystem::rename(tmp, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return std::unexpected("rename " + tmp.string() + ": " + error.message());
    }
    // A path without a folder part uses the current folder; failing to open or sync the folder is
    // ignored.
    const int folder =
        ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return {};
}

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes)
{
    // The type is checked on the opened descriptor, so the check applies to the very file that was
    // opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(errno == ENOENT || errno == ENOTDIR ? ReadFailure::missing : ReadFailure::failed);
    auto text = read_open_file(fd, max_bytes);
    ::close(fd);
    return text;
}

std::expected<std::string, ReadFailure> read_open_file(int fd, std::uintmax_t max_bytes)
{
    std::expected<std::string, ReadFailure> text;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(ReadFailure::failed);
    if (!S_ISREG(info.st_mode))
        return std::unexpected(ReadFailure::not_regular);
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes)
        return std::unexpected(ReadFailure::too_large);
    // The size is checked again while reading: the file may grow after fstat.
    text->reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(ReadFailure::failed);
        // The check comes before appending, so the string never exceeds max_bytes. With a limit of
        // 10 and a file grown to 12 bytes, a single 12-byte read gives too_large.
        if (text->size() + static_cast<std::size_t>(n) > max_bytes)
            return std::unexpected(ReadFailure::too_large);
        if (n == 0)
            return text;
        text->append(buffer, static_cast<std::size_t>(n));
    }
}

bool remove_folder_tree(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::symlink_status(folder, ec);
    if (ec)
        return false;
    // symlink_status looks at the path itself, so a link to a folder is removed as a link and its
    // target is kept.
    if (std::filesystem::is_symlink(status))
        return std::filesystem::remove(folder, ec) && !ec;
    if (!std::filesystem::is_directory(status))
        return false;
    // remove_all never follows a link inside the folder: a link is removed as a link.
    std::filesystem::remove_all(folder, ec);
    return !ec;
}

}  // namespace qm::platform
