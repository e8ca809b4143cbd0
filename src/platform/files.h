#pragma once
// Reading and writing whole files with plain POSIX calls: a folder, a named pipe or an
// interrupted call in the file's place gives a failure, never an exception or a wait.
// Plain functions without shared state; safe on any thread.
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qm::platform {

// "<what>: <the system's text for error>", the form every file and socket failure is told in.
std::string errno_text(std::string_view what, int error);

// Writes all of the bytes to the descriptor, going on after a signal interrupted a write. The
// failure is the errno value of the write that failed (EIO when a write took nothing).
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

// Writes the bytes to "<path>.tmp", syncs it and renames it onto the path, so that a reader sees
// the old file or the new one whole, never a part; then syncs the folder, so that the new file
// survives a power loss too (best effort: the new file is in place by then). Creates the parent
// folder. A new file gets `mode` (less the umask); one left by an earlier run loses any
// permission `mode` does not grant. Failures: "create <folder>: <why>", "write <path>.tmp: <why>",
// "rename <path>.tmp: <why>"; the temporary file is removed again after any of them.
[[nodiscard]] std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path,
                                                                    std::string_view bytes, mode_t mode = 0644);

// Why read_regular_file gave no bytes.
enum class ReadFailure {
    missing,  // no such file (or a part of its folder is missing)
    not_regular,  // a folder, a named pipe, a device... in the file's place
    too_large,  // holds more than max_bytes
    failed,  // could not be opened or read
};

// The bytes of a regular file of at most `max_bytes`. Opening never waits, so a named pipe in the
// file's place cannot hold the caller up.
[[nodiscard]] std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                                        std::uintmax_t max_bytes = UINTMAX_MAX);
// The same for a file already open for reading (the descriptor stays open).
[[nodiscard]] std::expected<std::string, ReadFailure> read_open_file(int fd, std::uintmax_t max_bytes = UINTMAX_MAX);

// Deletes a folder with everything in it without following any link: a link in it, or in the
// folder's place, is removed as a link. A path that is not a folder is not removed (false).
bool remove_folder_tree(const std::filesystem::path& folder);

}  // namespace qm::platform
