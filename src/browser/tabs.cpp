/*
 * Keeps the tab list file and gives each session its tab over one shared browser link. open_tab
 * holds the Browsers lock throughout. It drops a dead link and reconnects, starting the browser
 * only when fresh. It then returns a tab already in link.tabs, creates a new one, or reattaches
 * one named in the file once the browser still lists it. Every read-change-write of the file runs
 * its unlocked helpers under tab_file_lock, so saves and removals from different sessions never
 * lose each other's entries. forget_tab clears both the in-memory map and the file.
 */
#include "browser/tabs.h"

#include <algorithm>

#include "browser/errors.h"
#include "browser/page.h"
#include "core/strict_json.h"
#include "platform/files.h"

namespace qm::browser {

namespace {

// Byte limit (1 MiB) passed to read_regular_file for the tab list file.
constexpr std::uintmax_t max_tab_file_bytes = 1048576;

// One read-change-write of the tab list file at a time, across all sessions.
std::mutex tab_file_lock;

bool is_id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// 1 to 64 hexadecimal digits in either case: "A1b2" passes, while "A1-b2" and "" do not.
bool is_target_id(const std::string& text)
{
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Callers hold tab_file_lock. One member whose value is not a string empties the whole result,
// while string values that fail the id checks are only skipped later by keep_valid_tab_entries.
TabEntries load_unlocked(const std::filesystem::path& profile)
{
    auto bytes = platform::read_regular_file(profile / tab_file_name, max_tab_file_bytes);
    if (!bytes)
        return {};
    json::ReadOptions options;
    // A repeated session key keeps its last value, so {"d_a":"01","d_a":"02"} loads as d_a -> 02.
    options.duplicates = json::Duplicates::keep_last;
    auto object = json::read_json(*bytes, options);
    if (!object || !object->is_object())
        return {};
    for (const auto& [name, value] : object->items()) {
        if (!value.is_string())
            return {};
    }
    return keep_valid_tab_entries(*object);
}

// Rebuilds the whole file from entries. The write's result is discarded, so a failed save is not
// reported to the caller.
void write_unlocked(const std::filesystem::path& profile, const TabEntries& entries)
{
    Json object = Json::object();
    for (const auto& [session, target] : entries)
        object[session] = target;
    // Replaced whole through a temporary file, so a crash mid-write cannot leave a cut file that
    // would read as empty and lose every session's tab.
    (void)platform::write_file_replacing(profile / tab_file_name, json::write_compact(object));
}

bool tab_listed(const std::vector<std::string>& ids, const std::string& target)
{
    return std::find(ids.begin(), ids.end(), target) != ids.end();
}

// Connects to the browser for a command that may start it: a running browser's endpoint first;
// when that endpoint, found on disk, belongs to something that does not speak DevTools (a stale
// file whose port another program took), the file goes and the browser is started once.
std::expected<BrowserLink, std::string> connect_fresh(const std::filesystem::path& profile, Browsers& browsers)
{
    // The first try may reuse a browser that the endpoint file names.
    auto started = start_browser(profile, UseRunning::yes, browsers.start_limits);
    if (!started)
        return std::unexpected(std::move(started.error()));
    auto link = connect_browser(started->url, browsers.link_limits);
    // A failed link to a browser started just now is returned as is. Only a failure on an endpoint
    // read from disk earns the single retry with UseRunning::no, which deletes the file and starts
    // a browser.
    if (link || !started->from_disk)
        return link;
    started = start_browser(profile, UseRunning::no, browsers.start_limits);
    if (!started)
        return std::unexpected(std::move(started.error()));
    return connect_browser(started->url, browsers.link_limits);
}

// Drops the tabs the user closed by hand, so they no longer count against the limit.
void drop_closed_tabs(BrowserLink& link, const std::filesystem::path& profile)
{
    // When the target list cannot be fetched, nothing is dropped and the caller's limit check sees
    // the same count.
    auto ids = list_target_ids(*link.connection);
    if (!ids)
        return;
    for (auto it = link.tabs.begin(); it != link.tabs.end();) {
        if (tab_listed(*ids, it->second.target_id)) {
            ++it;
            continue;
        }
        // A closed tab also leaves the file. erase returns the next iterator, so the loop resumes
        // there without skipping an entry.
        remove_tab_entry(profile, it->first);
        it = link.tabs.erase(it);
    }
}

}  // namespace

bool is_session_id(std::string_view text)
{
    // A size of 3 to 48 with the "d_" prefix leaves 1 to 46 id characters, so "d_" alone and
    // "d_x.y" fail.
    if (text.size() < 3 || text.size() > 48 || !text.starts_with("d_"))
        return false;
    return std::all_of(text.begin() + 2, text.end(), is_id_char);
}

TabEntries keep_valid_tab_entries(const Json& object)
{
    TabEntries entries;
    if (!object.is_object())
        return entries;
    for (const auto& [name, value] : object.items()) {
        // Bad members are skipped one by one rather than rejecting the whole object.
        if (!is_session_id(name) || !value.is_string())
            continue;
        const std::string target = value.get<std::string>();
        if (is_target_id(target))
            entries[name] = target;
    }
    return entries;
}

TabEntries load_tab_entries(const std::filesystem::path& profile)
{
    std::lock_guard lock(tab_file_lock);
    return load_unlocked(profile);
}

void save_tab_entry(const std::filesystem::path& profile, const std::string& session, const std::string& target)
{
    std::lock_guard lock(tab_file_lock);
    // Load, change and write happen under one hold of the lock, so two sessions saving at once
    // each keep the other's entry.
    TabEntries entries = load_unlocked(profile);
    entries[session] = target;
    write_unlocked(profile, entries);
}

void remove_tab_entry(const std::filesystem::path& profile, const std::string& session)
{
    std::lock_guard lock(tab_file_lock);
    TabEntries entries = load_unlocked(profile);
    entries.erase(session);
    write_unlocked(profile, entries);
}

std::expected<OpenedTab, std::string> open_tab(const std::filesystem::path& profile, const std::string& session,
                                               Browsers& browsers, bool fresh)
{
    // Held across the browser start and DevTools round trips, so sessions open tabs one at a time.
    std::lock_guard lock(browsers.lock);
    // A link whose connection died is dropped, so this call reconnects instead of reusing it.
    if (browsers.link && !browsers.link->connection->alive())
        browsers.link.reset();
    if (!browsers.link) {
        std::expected<BrowserLink, std::string> link;
        if (fresh) {
            link = connect_fresh(profile, browsers);
        } else {
            // Without fresh the browser is never started, and a missing or dead endpoint reads as
            // tab_closed.
            auto url = read_devtools_endpoint(profile);
            if (!url)
                return failure(BrowserError::tab_closed);
            link = connect_browser(*url, browsers.link_limits);
        }
        if (!link)
            return std::unexpected(std::move(link.error()));
        browsers.link = std::move(*link);
    }
    BrowserLink& link = *browsers.link;
    // A session that already holds a tab on this link gets it back without any DevTools call.
    if (auto known = link.tabs.find(session); known != link.tabs.end())
        return OpenedTab{link.connection, known->second};

    if (fresh) {
        // Closed tabs are pruned only at the limit. For example, with 4 tabs of which one was
        // closed by hand, the count falls to 3 and this session may open a fifth.
        if (link.tabs.size() >= max_tabs)
            drop_closed_tabs(link, profile);
        if (link.tabs.size() >= max_tabs)
            return failure(BrowserError::too_many_tabs);
        auto created = call_devtools(*link.connection, "Target.createTarget", Json{{"url", "about:blank"}});
        if (!created)
            return std::unexpected(std::move(created.error()));
        if (!created->is_object() || !created->contains("targetId") || !(*created)["targetId"].is_string())
            return failure(BrowserError::no_tab);
        auto tab = attach_to_target(*link.connection, (*created)["targetId"].get<std::string>());
        if (!tab)
            return std::unexpected(std::move(tab.error()));
        link.tabs[session] = *tab;
        // The pair is saved so a later run can reattach this tab without fresh.
        save_tab_entry(profile, session, tab->target_id);
        return OpenedTab{link.connection, *tab};
    }

    // To reattach, the session must be in the file and its target must still be listed by the
    // browser; otherwise the answer is tab_closed.
    const TabEntries entries = load_tab_entries(profile);
    auto entry = entries.find(session);
    if (entry == entries.end())
        return failure(BrowserError::tab_closed);
    auto ids = list_target_ids(*link.connection);
    if (!ids)
        return std::unexpected(std::move(ids.error()));
    if (!tab_listed(*ids, entry->second))
        return failure(BrowserError::tab_closed);
    auto tab = attach_to_target(*link.connection, entry->second);
    if (!tab)
        return std::unexpected(std::move(tab.error()));
    link.tabs[session] = *tab;
    return OpenedTab{link.connection, *tab};
}

void forget_tab(Browsers& browsers, const std::filesystem::path& profile, const std::string& session)
{
    {
        // Memory is cleared under browsers.lock, which is released before the file update; that
        // update takes only tab_file_lock.
        std::lock_guard lock(browsers.lock);
        if (browsers.link)
            browsers.link->tabs.erase(session);
    }
    remove_tab_entry(profile, session);
}

}  // namespace qm::browser
