#include "prefs/prefs.h"

#include <mutex>
#include <optional>

#include "core/strict_json.h"
#include "platform/files.h"

namespace qm::prefs {
namespace {

// Serialises every save, and every load-change-save of update_prefs, in this process.
std::mutex& prefs_mutex()
{
    static std::mutex mutex;
    return mutex;
}

bool is_prefs_key(std::string_view name)
{
    return name == "shortcut" || name == "started" || name == "screen";
}

// The file's value as a record, or none when any part of it is not as expected.
std::optional<Prefs> parse_prefs(const Json& value)
{
    Prefs prefs;
    if (value.is_array()) {
        if (value.size() > 3)
            return std::nullopt;
        bool* fields[] = {&prefs.shortcut, &prefs.started, &prefs.screen};
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!value[i].is_boolean())
                return std::nullopt;
            *fields[i] = value[i].get<bool>();
        }
        return prefs;
    }
    if (!value.is_object())
        return std::nullopt;
    for (const auto& [name, member] : value.items()) {
        bool* field = name == "shortcut" ? &prefs.shortcut
            : name == "started"          ? &prefs.started
            : name == "screen"           ? &prefs.screen
                                         : nullptr;
        if (!field)
            continue;
        if (!member.is_boolean())
            return std::nullopt;
        *field = member.get<bool>();
    }
    return prefs;
}

std::expected<void, std::string> save_locked(const std::filesystem::path& folder, const Prefs& prefs)
{
    return platform::write_file_replacing(folder / prefs_file_name, prefs_text(prefs));
}

}  // namespace

std::string prefs_text(const Prefs& prefs)
{
    Json value = Json::object();
    value["shortcut"] = prefs.shortcut;
    value["started"] = prefs.started;
    value["screen"] = prefs.screen;
    return json::write_compact(value);
}

Prefs load_prefs(const std::filesystem::path& folder)
{
    // Only a regular file is read, and without waiting: a folder or a named pipe of that name
    // gives the defaults at once instead of an exception or a start-up that hangs.
    auto bytes = platform::read_regular_file(folder / prefs_file_name);
    if (!bytes)
        return {};
    // One of the three keys given twice discards the file; any other member is skipped whatever
    // its value, repeated names inside it included.
    auto value = json::read_json(
        *bytes, {.duplicates = json::Duplicates::ask, .refuse_repeated = [](std::size_t depth, std::string_view name) {
                     return depth == 1 && is_prefs_key(name);
                 }});
    if (!value)
        return {};
    return parse_prefs(*value).value_or(Prefs{});
}

std::expected<void, std::string> save_prefs(const std::filesystem::path& folder, const Prefs& prefs)
{
    std::lock_guard lock(prefs_mutex());
    return save_locked(folder, prefs);
}

PrefsChange update_prefs(const std::filesystem::path& folder, const std::function<void(Prefs&)>& change)
{
    std::lock_guard lock(prefs_mutex());
    Prefs prefs = load_prefs(folder);
    change(prefs);
    auto saved = save_locked(folder, prefs);
    return {prefs, std::move(saved)};
}

}  // namespace qm::prefs
