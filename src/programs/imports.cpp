/*
 * Reads the program lists of two other applications and turns their entries into checked drafts.
 * The path runs from `import_sources` to `read_import_file` for each file, then to
 * `read_import_entry` for each entry under "mcpServers". Entries go through the same `check_draft`
 * as hand-made programs. `pick_import_drafts` and `drop_known_found` then filter the results for
 * the import and listing commands.
 */
#include "programs/imports.h"

#include <algorithm>
#include <iterator>

#include "core/strict_json.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "programs/drafts.h"

namespace qm::programs {

namespace fs = std::filesystem;

std::vector<ImportSource> import_sources()
{
    std::vector<ImportSource> sources;
    // A source is listed only when its base folder is known.
    if (auto roaming = platform::config_home())
        sources.push_back({"Claude", *roaming / "Claude" / "claude_desktop_config.json"});
    if (auto home = platform::home_dir())
        sources.push_back({"Cursor", *home / ".cursor" / "mcp.json"});
    return sources;
}

std::vector<FoundProgram> find_import_sources()
{
    std::vector<FoundProgram> found;
    for (const ImportSource& source : import_sources()) {
        auto entries = read_import_file(source.file, source.label);
        std::move(entries.begin(), entries.end(), std::back_inserter(found));
    }
    return found;
}

std::vector<FoundProgram> read_import_file(const fs::path& file, std::string_view label)
{
    // The read is capped at 1048576 bytes; when no text comes back, this source adds no entries.
    auto text = platform::read_regular_file(file, max_import_file_bytes);
    if (!text)
        return {};
    // Another application's file: duplicate keys are read as that application would, the last wins.
    auto value = json::read_json(*text, {.duplicates = json::Duplicates::keep_last});
    if (!value || !value->is_object())
        return {};
    // Each key under "mcpServers" becomes an entry's name.
    auto servers = value->find("mcpServers");
    if (servers == value->end() || !servers->is_object())
        return {};
    std::vector<FoundProgram> found;
    for (const auto& [key, entry] : servers->items()) {
        if (auto one = read_import_entry(label, key, entry))
            found.push_back(std::move(*one));
    }
    return found;
}

std::optional<FoundProgram> read_import_entry(std::string_view label, std::string_view key, const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto command = value.find("command");
    if (command == value.end() || !command->is_string())
        return std::nullopt;
    Draft draft;
    // The key is cut to 40 characters so that long keys are not refused by `check_draft`; two keys
    // sharing their first 40 characters get the same name.
    draft.name = first_chars(key, max_name_chars);
    draft.command = command->get<std::string>();
    // Argument items that are not strings are skipped, not treated as a refusal of the whole
    // entry; settings are treated the same way below.
    if (auto args = value.find("args"); args != value.end() && args->is_array()) {
        for (const Json& item : *args) {
            if (item.is_string())
                draft.args.push_back(item.get<std::string>());
        }
    }
    if (auto env = value.find("env"); env != value.end() && env->is_object()) {
        for (const auto& [name, setting] : env->items()) {
            if (setting.is_string())
                draft.env[name] = setting.get<std::string>();
        }
    }
    // An entry refused here is left out, and the remaining entries of the file are still read.
    auto checked = check_draft(std::move(draft));
    if (!checked)
        return std::nullopt;
    return FoundProgram{std::string(label), std::move(*checked)};
}

std::vector<Draft> pick_import_drafts(const std::vector<FoundProgram>& found, std::string_view label,
                                      const std::vector<std::string>& names)
{
    std::vector<Draft> drafts;
    for (const FoundProgram& entry : found) {
        // The source label must match exactly; names are compared with the normalised draft names.
        if (entry.from != label)
            continue;
        if (std::find(names.begin(), names.end(), entry.draft.name) != names.end())
            drafts.push_back(entry.draft);
    }
    return drafts;
}

std::vector<FoundProgram> drop_known_found(std::vector<FoundProgram> found, const std::vector<Program>& stored)
{
    std::erase_if(found, [&](const FoundProgram& entry) {
        return std::any_of(stored.begin(), stored.end(), [&](const Program& p) {
            // Only command and arguments are compared, so an entry with a different name or
            // settings still counts as already stored.
            return p.command == entry.draft.command && p.args == entry.draft.args;
        });
    });
    return found;
}

}  // namespace qm::programs
