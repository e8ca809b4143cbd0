#pragma once
// The picked folders: the record, the file "code-folders.json" in the data folder, adding and
// removing a folder, the view the pages see, and the folder dialog's title.
//
// The file functions take no lock: the folder commands hold `Code::folders_lock` around them;
// coding calls read the file without it (it is replaced by a rename, never seen half written).
// Safe on any thread.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/errors.h"
#include "core/json.h"

namespace qm::code {

inline constexpr std::size_t max_folders = 50;
inline constexpr std::size_t max_folder_name_chars = 80;
inline constexpr std::string_view folders_file_name = "code-folders.json";

struct Folder {
    std::string id;  // "f" and 8 of 'a'..'z', '0'..'9'
    std::string name;  // 1 to 80 characters
    std::string path;  // canonical, valid UTF-8
};

// The file's folders in order; a missing, unreadable or invalid file gives none; folders with an
// id of the wrong form are dropped. Never writes.
std::vector<Folder> load_folders(const std::filesystem::path& data_dir);
// The file's text for the list: pretty JSON with a two-space indent.
std::string folders_text(const std::vector<Folder>& folders);
// Writes the list's text through "code-folders.json.tmp", creating the data folder; the data
// folder is synced after the rename, so that the new list survives a power loss.
[[nodiscard]] std::expected<void, std::string> save_folders(const std::filesystem::path& data_dir,
                                                            const std::vector<Folder>& folders);

struct AddedFolder {
    Folder folder;
    bool added = false;  // false: the folder was stored already (nothing written)
};
// Failures: not_found, not_a_dir, too_broad, own, bad_path, too_many, save_failed, tested in
// that order.
[[nodiscard]] std::expected<AddedFolder, ResultCode> add_folder(const std::filesystem::path& data_dir,
                                                                const std::filesystem::path& picked);
// true when a folder with the id was removed; save_failed when the list could not be written.
[[nodiscard]] std::expected<bool, ResultCode> remove_folder(const std::filesystem::path& data_dir, std::string_view id);

// {"id", "name", "git"}: git tells whether the folder holds a ".git" entry now.
Json folder_view(const Folder& folder);
// "en" and "es" give the title; anything else none.
std::optional<std::string> folder_dialog_title(std::string_view lang);
// C0 controls, DEL and C1 controls become blanks; nothing is dropped or added.
std::string clean_folder_name(std::string_view text);

}  // namespace qm::code
