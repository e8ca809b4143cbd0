#pragma once
// The `Browsers` state (the running browser link and the agent sessions' tabs), `open_tab`,
// which gives each browser command its session's tab, and the tab list file
// "quillomere-tabs.json" that keeps session-to-target pairs across runs of the program (the
// browser outlives the program).
//
// Threads: `Browsers` is shared by all workers for the life of the process. Its lock is held by
// `open_tab` across its waits (a browser start, DevTools calls, the file), so browser commands
// take turns there; their page work runs afterwards without it. Never take it on the main thread.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "browser/devtools.h"
#include "browser/start.h"

namespace qm::browser {

inline constexpr std::string_view tab_file_name = "quillomere-tabs.json";
inline constexpr std::size_t max_tabs = 4;

struct Browsers {
    std::mutex lock;  // held across waits, by open_tab and forget_tab only
    std::optional<BrowserLink> link;  // under `lock`
    // Limits of the link and the start; tests shorten them.
    LinkLimits link_limits{};
    StartLimits start_limits{};
};

// "d_" followed by 1 to 46 ASCII letters, digits, '-' or '_'.
bool is_session_id(std::string_view text);

using TabEntries = std::map<std::string, std::string>;  // session id -> target id

// The members of the file's object that hold a session id and 1 to 64 hexadecimal digits.
TabEntries keep_valid_tab_entries(const Json& object);
// The file's valid entries; empty when it is missing, unreadable, not a JSON object, or holds a
// member whose value is not a string.
TabEntries load_tab_entries(const std::filesystem::path& profile);
// Read-change-write of the whole file, in place; failures are ignored.
void save_tab_entry(const std::filesystem::path& profile, const std::string& session, const std::string& target);
void remove_tab_entry(const std::filesystem::path& profile, const std::string& session);

struct OpenedTab {
    Connection connection;
    TabHandle tab;
};

// The session's tab: a known one; with `fresh`, a new one (starting the browser if need be);
// without it, one of an earlier run reattached from the tab list file. Failures: "no_browser",
// "profile: ...", "start: ...", "connect: ...", "tab_closed", "too_many_tabs", "no_tab", or a
// DevTools call's error text.
[[nodiscard]] std::expected<OpenedTab, std::string>
open_tab(const std::filesystem::path& profile, const std::string& session, Browsers& browsers, bool fresh);

// Forgets the session's tab in memory and in the file. Sends nothing to the browser.
void forget_tab(Browsers& browsers, const std::filesystem::path& profile, const std::string& session);

}  // namespace qm::browser
