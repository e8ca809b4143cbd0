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

// Opens the regular file at the path below the folder for reading (O_RDONLY | O_NONBLOCK), and
// never anything else: the entry is first opened as a path only (O_PATH) and looked at, and only a
// regular file is then opened for reading, through that very handle (/proc/self/fd), so a named
// pipe, a socket or a device in the file's place is never opened (a writer waiting on a pipe stays
// waiting) and the file read is the one looked at. A folder gives EISDIR, any other kind ENXIO.
// `flags` may hold O_NOFOLLOW: a last name that is a link then gives ELOOP where open_below would
// follow it below the folder. Without /proc the entry is opened again by its name, with
// O_NONBLOCK, and looked at once more: only there can a swap between the look and the open still
// open a pipe (but never read it).
[[nodiscard]] std::expected<Fd, int> open_regular_below(int folder, std::string_view relative, int flags = 0);
// The same through open_below_by_walk: no link is followed anywhere on the path.
[[nodiscard]] std::expected<Fd, int> open_regular_below_by_walk(int folder, std::string_view relative);
// The same for a path that openat(2) resolves from the folder, following links wherever they lead.
[[nodiscard]] std::expected<Fd, int> open_regular_at(int folder, std::string_view path);

// The folder at the path below the folder, as a handle usable for reading, syncing and the *at
// calls; the empty path gives a new handle to the folder itself.
[[nodiscard]] std::expected<Fd, int> open_folder_below(int folder, std::string_view relative);
// The same, making each missing folder on the way (mode 0777 less the umask). Never follows a link.
[[nodiscard]] std::expected<Fd, int> make_folders_below(int folder, std::string_view relative);

// The metadata of the path below the folder, of a last link itself (lstat).
[[nodiscard]] std::expected<struct stat, int> stat_below(int folder, std::string_view relative);

// Whether the name is one of the temporary names replace_file_at gives the file it writes:
// ".qm-" and 16 lowercase hexadecimal digits, then ".tmp". Only this program makes such names;
// listings, searches and checkpoints pass over them.
[[nodiscard]] bool is_own_temporary_name(std::string_view name);

// Puts a file holding the bytes at the entry `name` of the folder, so that the file stays what it
// was for everyone (owner, group, mode, extended attributes and ACLs, links, mounts) and a
// reader, a kill or a power loss finds the old bytes or the new ones whole wherever that can be:
// - No entry: the bytes go to an unnamed file (O_TMPFILE) that gets the name when it is complete
//   and synced, so no other name ever shows; file systems without unnamed files take a file
//   under a temporary name, renamed when complete. The new file gets 0666 less the umask.
// - A regular file the user may not write (faccessat with the effective ids): EACCES (or the
//   errno faccessat gives), nothing changed.
// - A regular file with one link, not a mount point, whose owner, group, mode and extended
//   attributes a new file in the same folder can be given: that new file, synced and renamed
//   over the name.
// - Any other regular file (hard-linked, mounted over the name, another user's, in a group the
//   user is not in, with an attribute the user cannot set, in a folder that takes no new file):
//   written in place from its start, cut after the bytes and synced. A write that fails partway
//   (a full disk) puts the old bytes back at once. A kill during it can leave the file cut.
// - A link, a pipe or another entry that is not a folder: replaced by a new file, never opened
//   or followed. A folder gives EISDIR.
// The folder is synced after a rename. On any failure the old entry stays as it was and no
// temporary name remains. Leftover temporary files of a killed earlier run (is_own_temporary_name)
// are removed from the folder at its first write in a run, never one of a write in flight.
[[nodiscard]] std::expected<void, int> replace_file_at(int folder, std::string_view name, std::string_view bytes);

// Removes the entry `name` of the folder when it is not a folder (a link is removed as a link);
// a folder gives EISDIR.
[[nodiscard]] std::expected<void, int> remove_file_at(int folder, std::string_view name);
// Removes the entry `name` of the folder only when it is an empty folder (rmdir): a link in its
// place gives ENOTDIR and stays, a folder with entries gives ENOTEMPTY.
[[nodiscard]] std::expected<void, int> remove_empty_folder_at(int folder, std::string_view name);

}  // namespace qm::platform
