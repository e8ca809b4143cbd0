/*
 * Keeps the list of picked folders in a JSON file in the data folder. load_folders reads the file
 * whole, and add_folder and remove_folder each load the list, change it and save it through
 * save_folders, which writes folders_text's output. Every change rereads the file first, so the
 * file on disk is the only state shared between calls. Paths are compared only after they are
 * canonicalized, so two spellings of one folder count as one.
 */
#include "code/folders.h"

#include <algorithm>
#include <system_error>

#include "code/calls.h"
#include "code/git.h"
#include "code/paths.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace qm::code {

namespace fs = std::filesystem;

namespace {

// One folder of the file; none when a member is missing or not a string.
std::optional<Folder> read_folder(const Json& entry)
{
    // Anything but an object, or an object lacking any of the three string members, gives none,
    // and load_folders then refuses the whole file, not just this entry.
    if (!entry.is_object())
        return std::nullopt;
    auto id = entry.find("id");
    auto name = entry.find("name");
    auto path = entry.find("path");
    if (id == entry.end() || name == entry.end() || path == entry.end())
        return std::nullopt;
    if (!id->is_string() || !name->is_string() || !path->is_string())
        return std::nullopt;
    return Folder{id->get<std::string>(), name->get<std::string>(), path->get<std::string>()};
}

// The names a folder may be shown under: the last component, cleaned, trimmed and cut.
std::string folder_name(const fs::path& canonical)
{
    // to_valid_utf8 runs first, so the cleaning, trimming and cut work on valid text. A name made
    // only of control characters or blanks trims to empty and becomes "Folder".
    std::string last = to_valid_utf8(canonical.filename().string());
    std::string name = first_chars(trim_white_space(clean_folder_name(last)), max_folder_name_chars);
    return name.empty() ? std::string("Folder") : name;
}

std::optional<fs::path> canonical_dir(const fs::path& path)
{
    // canonical resolves links and needs the path to exist. Any error gives none, which add_folder
    // reads as not found, or for a stored path as no match.
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return std::nullopt;
    return canonical;
}

}  // namespace

std::vector<Folder> load_folders(const fs::path& data_dir)
{
    // 16 * 1024 * 1024 is the size limit given to the reader, and any failure it reports gives an
    // empty list.
    auto bytes = platform::read_regular_file(data_dir / folders_file_name, 16 * 1024 * 1024);
    if (!bytes)
        return {};
    auto parsed = json::read_json(*bytes);
    if (!parsed || !parsed->is_object())
        return {};
    auto list = parsed->find("folders");
    if (list == parsed->end())
        return {};
    if (!list->is_array())
        return {};
    std::vector<Folder> folders;
    // One malformed entry discards the whole list. Entries whose id has the wrong form are only
    // dropped afterwards.
    for (const Json& entry : *list) {
        auto folder = read_folder(entry);
        if (!folder)
            return {};
        folders.push_back(std::move(*folder));
    }
    std::erase_if(folders, [](const Folder& folder) { return !check_folder_id(folder.id); });
    return folders;
}

std::string folders_text(const std::vector<Folder>& folders)
{
    // The three members written here are the ones read_folder requires, so a saved list loads back
    // whole.
    Json saved = Json::object();
    saved["folders"] = Json::array();
    for (const Folder& folder : folders) {
        Json entry = Json::object();
        entry["id"] = folder.id;
        entry["name"] = folder.name;
        entry["path"] = folder.path;
        saved["folders"].push_back(std::move(entry));
    }
    return json::write_pretty(saved);
}

std::expected<void, std::string> save_folders(const fs::path& data_dir, const std::vector<Folder>& folders)
{
    return platform::write_file_replacing(data_dir / folders_file_name, folders_text(folders));
}

std::expected<AddedFolder, ResultCode> add_folder(const fs::path& data_dir, const fs::path& picked)
{
    auto canonical = canonical_dir(picked);
    if (!canonical)
        return std::unexpected(ResultCode::not_found);
    std::error_code ec;
    // The path is already canonical, so a link to a folder has been resolved, and only a real
    // folder passes.
    if (!fs::is_directory(*canonical, ec))
        return std::unexpected(ResultCode::not_a_dir);
    // A path that is its own parent (the root, such as "/") or that has no relative part is
    // refused as too broad.
    if (canonical->parent_path() == *canonical || !canonical->has_relative_path())
        return std::unexpected(ResultCode::too_broad);
    // The data folder and anything under it are refused. When the data folder cannot be
    // canonicalized, this test is skipped.
    if (auto own = canonical_dir(data_dir); own && is_within(*canonical, *own))
        return std::unexpected(ResultCode::own);
    std::string text = canonical->string();
    if (!is_valid_utf8(text))
        return std::unexpected(ResultCode::bad_path);

    // An unreadable or invalid list loads as empty here, so the save below would write a list
    // holding only the new folder.
    std::vector<Folder> folders = load_folders(data_dir);
    // Stored paths are canonicalized again, so a stored folder that no longer resolves never
    // matches. A match returns the stored record with added false and writes nothing.
    for (const Folder& stored : folders) {
        auto stored_canonical = canonical_dir(stored.path);
        if (stored_canonical && *stored_canonical == *canonical)
            return AddedFolder{stored, false};
    }
    // The limit is tested only after the duplicate check, so adding a folder that is already
    // stored still succeeds when 50 are stored.
    if (folders.size() >= max_folders)
        return std::unexpected(ResultCode::too_many);

    std::string id;
    // Ids are drawn until one differs from every loaded id, and at most 50 ids can be taken.
    do {
        id = "f" + fresh_random_id_text(8);
    } while (std::any_of(folders.begin(), folders.end(), [&](const Folder& f) { return f.id == id; }));
    Folder folder{id, folder_name(*canonical), text};
    folders.push_back(folder);
    if (!save_folders(data_dir, folders))
        return std::unexpected(ResultCode::save_failed);
    return AddedFolder{folder, true};
}

std::expected<bool, ResultCode> remove_folder(const fs::path& data_dir, std::string_view id)
{
    std::vector<Folder> folders = load_folders(data_dir);
    // Every entry with the id is removed. When none is, the file is left as it was and false is
    // returned.
    std::size_t removed = std::erase_if(folders, [&](const Folder& folder) { return folder.id == id; });
    if (removed == 0)
        return false;
    if (!save_folders(data_dir, folders))
        return std::unexpected(ResultCode::save_failed);
    return true;
}

Json folder_view(const Folder& folder)
{
    Json view = Json::object();
    view["id"] = folder.id;
    view["name"] = folder.name;
    // git is looked up on each call, not stored in the record.
    view["git"] = has_git_dir(folder.path);
    return view;
}

std::optional<std::string> folder_dialog_title(std::string_view lang)
{
    if (lang == "en")
        return "Choose a folder for Quillomere";
    if (lang == "es")
        return "Elige una carpeta para Quillomere";
    return std::nullopt;
}

std::string clean_folder_name(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Each code point is copied, with a control one replaced by a space, so the count of
    // characters never changes.
    for (char32_t c : code_points(text)) {
        if (is_control_char(c))
            c = U' ';
        append_utf8(out, c);
    }
    return out;
}

}  // namespace qm::code
