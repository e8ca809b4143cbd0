#pragma once
// The four browser commands. Each runs as a task on a worker (a look may last about two
// minutes: a browser start, the readiness wait and three tries), holds the `Browsers` lock only
// inside open_tab and forget_tab, and writes its debug line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser/act.h"
#include "browser/page.h"
#include "browser/tabs.h"
#include "core/command_result.h"

namespace qm::browser {

// Waits of the commands; tests shorten them.
struct CommandWaits {
    std::chrono::milliseconds look_pause{500};
    std::chrono::milliseconds act_settle{400};
    std::chrono::milliseconds max_wait_act{5000};
    ReadyWait ready{};
};

// The page as the agent script sees it (its "look" result, unchanged), or a rejection text.
CommandResult desktop_browser_look(Browsers& browsers, const std::string& session, bool fresh,
                                   const CommandWaits& waits = {});
// {"ok": true}, or {"ok": false, "error": <at most 60 characters>}; rejects only "bad_session"
// and the profile folder's failure.
CommandResult desktop_browser_act(Browsers& browsers, const std::string& session, const Act& act,
                                  const CommandWaits& waits = {});
// true when the tab was brought to the front, false when the session has no reachable tab.
CommandResult desktop_browser_front(Browsers& browsers, const std::string& session);
// null, also when the tab could not be reached; the session's tab is forgotten either way.
CommandResult desktop_browser_close(Browsers& browsers, const std::string& session);

// Whether "go" may open the address: https, or http on 127.0.0.1 or localhost; never with a
// user name or password, and never the browser's own DevTools port on this computer (a page
// there could read every tab's address and title).
bool is_openable_url(std::string_view text, std::optional<std::uint16_t> devtools_port = std::nullopt);

}  // namespace qm::browser
