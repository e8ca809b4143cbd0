#pragma once
// Files below a folder reached through a handle to that folder, so that a decision made about a
// path (it lies inside the folder) stays true when the path is used, also while other programs
// rename folders and links under it.
//
// A relative path here is a text of names separated by '/', without "." or ".." (callers have
// cleaned it); the empty text is the folder itself. Every name is resolved below the handle:
// with openat2 and RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, so that no link and no ".." can lead
// out, or, on kernels without openat2, name by name with openat and O_NOFOLLOW, which follows no
// link at all. A step that would leave the folder fails with EXDEV (openat2) or ELOOP (a link on
// the walk); failures are errno values.
//
// Plain functions and an owned descriptor; no shared state. Safe on any thread.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

namespace qm::platform {

// An owned descriptor, closed when the object ends.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

// A relative path cut before its last name: {"a/b", "c"} for "a/b/c", {"", "c"} for "c".
struct ParentAndName {
    std::string_view parent;
    std::string_view name;
};
ParentAndName split_last_name(std::string_view relative);
// Whether a last name is one of this program's temporary names: ".qm-", 16 of 0-9a-f, ".tmp".
bool is_own_temporary_name(std::string_view name);

// Opens a folder by its absolute path as a handle (a link in its last name is not followed).
[[nodiscard]] std::expected<Fd, int> open_folder(const std::filesystem::path& path);

// Opens the path below the folder with open(2)'s flags (O_CLOEXEC and O_NOCTTY are added).
// A last name that is a link is followed only where openat2 keeps it below the folder; the walk
// never follows it (ELOOP), and O_NOFOLLOW | O_PATH opens the link itself.
[[nodiscard]] std::expected<Fd, int> open_below(int folder, std::string_view relative, int flags, mode_t mode = 0);
// The walk open_below falls back to where the kernel lacks openat2; open to callers so that tests
// run it on kernels that have openat2.
[[nodiscard]] std::expected<Fd, int> open_below_by_walk(int folder, std::string_view relative, int flags,
                                                        mode_t mode = 0);

// The folder at the path below the folder, as a handle usable for reading, syncing and the *at
// calls; the empty path gives a new handle to the folder itself.
[[nodiscard]] std::expected<Fd, int> open_folder_below(int folder, std::string_view relative);
// The same, making each missing folder on the way (mode 0777 less the umask). Never follows a link.
[[nodiscard]] std::expected<Fd, int> make_folders_below(int folder, std::string_view relative);

// The metadata of the path below the folder, of a last link itself (lstat).
[[nodiscard]] std::expected<struct stat, int> stat_below(int folder, std::string_view relative);

// Replaces the entry `name` of the folder by a file holding the bytes, so that a reader, a kill
// or a power loss finds the old file or the new one whole, never a part: the bytes go to a new
// file in the same folder (unnamed until it is complete where the file system allows), which is
// synced and renamed over the name; the folder is then synced. A regular file in the name's
// place gives its permission bits (and, where allowed, its owner) to the new file; a new file
// gets 0666 less the umask. On any failure before the rename the old entry stays as it was and
// no temporary file remains. The entry itself is replaced: a link in the name's place is
// replaced, not followed, and a hard-linked file gets a new inode (its other names keep the old
// bytes), as editors that save by renaming do.
[[nodiscard]] std::expected<void, int> replace_file_at(int folder, std::string_view name, std::string_view bytes);

// Removes the entry `name` of the folder when it is not a folder (a link is removed as a link);
// a folder gives EISDIR.
[[nodiscard]] std::expected<void, int> remove_file_at(int folder, std::string_view name);
// Removes the entry `name` of the folder only when it is an empty folder (rmdir): a link in its
// place gives ENOTDIR and stays, a folder with entries gives ENOTEMPTY.
[[nodiscard]] std::expected<void, int> remove_empty_folder_at(int folder, std::string_view name);

}  // namespace qm::platform
