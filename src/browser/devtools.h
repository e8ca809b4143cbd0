#pragma once
// The DevTools link: the one websocket to the driven browser, shared by every command and tab.
// A call becomes one request frame {"id","method","params"[,"sessionId"]}; the browser's reply is
// handed back to the waiting caller by id, and any number of calls may be out at once. Dialogs
// that pages open (alert, confirm, prompt, the leave-page question) are answered at once, so no
// tab stays blocked behind one. When the websocket ends the link is dead for good: every waiting
// call fails with "browser_closed", and so does every later one.
//
// Threads and ownership: each link has a thread of its own ("qm-devtools") whose event loop owns
// the QWebSocket; it reads, writes, and answers dialogs itself (the browser holds back the reply
// of a call that opened a dialog until the dialog is answered, so the answer must never wait on
// a worker that waits on the reader). A DevtoolsConnection is shared: the BrowserLink and every
// command working with the browser hold it; the last holder stops the thread (closing the
// socket). `call_devtools` blocks the calling worker; never call it on the link's own thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace qm::browser {

// A reply's result (null when it has none), or an error text.
using DevtoolsOutcome = std::expected<Json, std::string>;

// The link's time limits. Tests against a fake browser shorten them.
struct LinkLimits {
    std::chrono::milliseconds reply_wait{20000};  // one call's wait for its reply
    std::chrono::milliseconds connect_wait{20000};  // opening the websocket, handshake included
};

struct LinkCore;

class DevtoolsConnection {
public:
    explicit DevtoolsConnection(std::shared_ptr<LinkCore> core);
    ~DevtoolsConnection();
    DevtoolsConnection(const DevtoolsConnection&) = delete;
    DevtoolsConnection& operator=(const DevtoolsConnection&) = delete;

    // True from the connection until the websocket ends; never set back.
    bool alive() const;
    // The port of the browser's DevTools endpoint that this link speaks to.
    std::uint16_t port() const;
    LinkCore& core() { return *m_core; }

    // For tests: runs inside call_devtools between its first alive check and its pending entry,
    // where a link that dies would otherwise leave the call waiting for a sweep that has passed.
    void set_before_entry_hook(std::function<void()> hook);

private:
    std::shared_ptr<LinkCore> m_core;
};

using Connection = std::shared_ptr<DevtoolsConnection>;

// One agent session's tab: its DevTools target and the DevTools session attached to it.
struct TabHandle {
    std::string target_id;
    std::string session_id;
    friend bool operator==(const TabHandle&, const TabHandle&) = default;
};

// The connected browser, with the tabs of the agent sessions.
struct BrowserLink {
    Connection connection;
    std::map<std::string, TabHandle> tabs;
};

// Opens the websocket at "ws://127.0.0.1:{port}{path}" and sends the link's first request
// (downloads denied; its outcome is ignored). Failure: "connect: <why>", "connect: timeout"
// when neither the connection nor its failure comes within the limit. No thread is left running
// after a failure.
[[nodiscard]] std::expected<BrowserLink, std::string> connect_browser(const std::string& url, LinkLimits limits = {});

// Sends one request and waits for its outcome: the reply's "result" (null when absent), the
// "message" of its "error" ("error" when there is no message text), "timeout" after the reply
// limit, or "browser_closed" when the link is or becomes dead. With a session id the request
// goes to that tab's session, without it to the browser itself.
[[nodiscard]] DevtoolsOutcome call_devtools(DevtoolsConnection& connection, std::string_view method, Json params,
                                            std::optional<std::string_view> session = std::nullopt);

// What one text frame from the browser is: a reply to the request of that id (its outcome as
// call_devtools gives it), a page dialog to answer (on the event's session, accepted only when it
// asks about leaving the page), or something to drop (not a JSON object, another event).
struct DevtoolsReply {
    std::uint64_t id = 0;
    DevtoolsOutcome outcome;
};
struct DevtoolsDialog {
    std::optional<std::string> session;
    bool accept = false;
};
using DevtoolsMessage = std::variant<std::monostate, DevtoolsReply, DevtoolsDialog>;
DevtoolsMessage read_devtools_message(std::string_view text);

// The request text: compact JSON with "id", "method", "params" and, only with a session,
// "sessionId", in that order.
std::string write_devtools_request(std::uint64_t id, std::string_view method, const Json& params,
                                   std::optional<std::string_view> session);

}  // namespace qm::browser
