#pragma once
// A scripted stand-in for the browser's DevTools endpoint: a QWebSocketServer on 127.0.0.1 on a
// thread of its own. Each request frame the link sends is recorded and handed to the script,
// which answers with `reply`, `send_text`, or not at all. Test threads call the link (which
// blocks) while the fake answers on its own thread.
#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"

namespace qm::browser::test {

using qm::Json;

// A Qt application object for the test process (sockets and threads need one).
void ensure_core_app();

class FakeBrowser {
public:
    // Runs on the fake's thread for each request; the raw frame and its JSON.
    using Script = std::function<void(FakeBrowser& fake, const Json& request)>;

    // Answers every request with {"id": id, "result": {}}.
    static Script reply_empty();

    explicit FakeBrowser(Script script = reply_empty());
    ~FakeBrowser();
    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    int port() const { return m_port; }
    std::string url() const;

    // From the script or from the test thread: one text frame, a binary frame, a ping, or the
    // end of the connection (the browser went away).
    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    void send_ping();
    void drop_client();
    // {"id": request's id, "result": result}.
    void reply(const Json& request, const Json& result);

    // The request frames received so far, as sent.
    std::vector<std::string> frames() const;
    std::vector<Json> requests() const;
    // Waits until at least n frames have arrived.
    bool wait_frames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

}  // namespace qm::browser::test

namespace qm::browser::test {

// A fake browser with targets: createTarget makes "AB1", "AB2", ...; attachToTarget gives
// "S-<target>"; getTargets lists the open ones; closeTarget closes one; Runtime.evaluate answers
// "complete" to the agent's ready op and `page` to its look op; every other method {}.
// Methods named in `failing` answer an error whose message is the method's name.
struct MiniBrowserState {
    std::mutex mutex;
    std::vector<std::string> open_targets;
    int next_target = 1;
    Json page = Json{{"url", "about:blank"}, {"title", ""}, {"items", Json::array()}, {"text", ""}};
    std::vector<std::string> failing;

    void close_by_hand(const std::string& target);
};
FakeBrowser::Script mini_browser(std::shared_ptr<MiniBrowserState> state);

// The methods of the recorded requests, in order, from the index on.
std::vector<std::string> methods_of(const FakeBrowser& fake, std::size_t from = 0);

// An executable stand-in for the browser: records its arguments, one a line, in the file named
// by FAKE_BROWSER_ARGS and writes the profile's endpoint file with the port in FAKE_BROWSER_PORT.
std::filesystem::path write_fake_browser_program(const std::filesystem::path& folder);

}  // namespace qm::browser::test

namespace qm::browser::test {

// A port on 127.0.0.1 that accepts TCP connections (the kernel's backlog) but never answers:
// a websocket handshake there waits forever.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port on 127.0.0.1 that nothing listens on (just released).
int closed_port();

}  // namespace qm::browser::test
