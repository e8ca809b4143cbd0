#pragma once
// Browser control's own failure texts: one closed set with one to_text, from which every failure
// the subsystem makes itself is written. Failures also carry texts that are not ours and pass
// through unchanged (the browser's DevTools error messages, the page agent's answers such as
// "private_field"), so outcomes stay texts; ours are only ever made here.
//
// Threads: plain values; safe anywhere.
#include <expected>
#include <string>
#include <string_view>

namespace qm::browser {

enum class BrowserError {
    bad_session,  // the agent session id is malformed
    no_browser,  // no browser found, or none published its endpoint in time
    tab_closed,  // the session has no reachable tab
    too_many_tabs,  // four sessions hold tabs already
    no_tab,  // the browser's answer named no tab
    browser_closed,  // the DevTools link is or became dead
    timeout,  // no reply or connection within the limit
    reply_error,  // a DevTools error reply without a message text
    page_error,  // the evaluated expression threw
    unreadable,  // three looks failed otherwise
    not_openable,  // "go" to an address that may not be opened
    not_found,  // the item is not on the page
    not_a_key,  // a key name other than Enter, Escape and Tab
};

// The stages whose failures are written "<stage>: <why>", the why being another text (the
// client's or system's own description, a BrowserError's text, or the page's error text).
enum class FailedStage {
    connect,  // opening the DevTools websocket
    profile,  // making the profile folder
    start,  // starting the browser's executable
    navigate,  // a "go" whose navigation the browser refused
};

const char* to_text(BrowserError error);
// "<stage>: <why>", e.g. "connect: timeout".
std::string to_text(FailedStage stage, std::string_view why);

inline std::unexpected<std::string> failure(BrowserError error)
{
    return std::unexpected(std::string(to_text(error)));
}
inline std::unexpected<std::string> failure(FailedStage stage, std::string_view why)
{
    return std::unexpected(to_text(stage, why));
}

}  // namespace qm::browser
