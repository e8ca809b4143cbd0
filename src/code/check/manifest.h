#pragma once
// The checkpoint manifest: its types, its compact JSON form with the reader and writer, and its
// place in the store ("<store>/<session>/manifest.json"). In git mode the manifest holds two
// commits made without touching the work tree (the work tree's snapshot and the index's) and the
// untracked files of that moment; "files" names each file recorded before its first change with
// its copy in "files/<n>" (no copy: the file did not exist). Untracked names are kept as the
// bytes the file system holds: the few that are not UTF-8 are written repaired in "untracked"
// and exactly, in Base64, in an extra member "untrackedBytes" after "files".
//
// Threads: any thread. The callers hold the session's lock around a load-change-save.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/errors.h"

namespace qm::code {

enum class CheckpointMode { git, copies };

struct FileCopy {
    std::optional<std::string> copy;  // the copy's name in "files"; none: the file did not exist
    std::optional<std::uint32_t> mode;  // written null; read as null or a number
    friend bool operator==(const FileCopy&, const FileCopy&) = default;
};

struct Checkpoint {
    std::uint32_t v = 1;
    std::string session;
    std::string folder;
    std::uint64_t created = 0;  // seconds since 1970
    CheckpointMode mode = CheckpointMode::copies;
    std::optional<std::string> base;
    std::optional<std::string> index;
    std::vector<std::string> untracked;  // names as bytes, not always UTF-8
    std::map<std::string, FileCopy> files;  // by path, in byte order
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The manifest form (compact JSON) and its reader. The reader accepts only what the writer
// makes: object ids for "base" and "index", recorded paths relative to the folder without
// empty, "." or ".." names, decimal copy names, and in "untrackedBytes" only names that are not
// UTF-8 and stand repaired in "untracked"; anything else reads as damaged.
std::string write_manifest(const Checkpoint& checkpoint);
[[nodiscard]] std::optional<Checkpoint> read_manifest(std::string_view bytes);
// The session's checkpoint, read from its folder; none only when there is no manifest file; checkpoint_unreadable for
// a manifest that does not read or names another session; checkpoint_failed for any other failure to read it.
[[nodiscard]] CodeResult<std::optional<Checkpoint>> load_manifest(const std::filesystem::path& session_dir,
                                                                  std::string_view session);
// Saves the manifest into the session's folder (checkpoint.session's), making the folder.
[[nodiscard]] CodeResult<void> save_manifest(const std::filesystem::path& session_dir, const Checkpoint& checkpoint);
// The manifest in a store entry (a session's folder), when it reads.
[[nodiscard]] std::optional<Checkpoint> read_entry_manifest(const std::filesystem::path& entry);

}  // namespace qm::code
