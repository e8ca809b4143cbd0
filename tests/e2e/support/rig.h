#pragma once
// The end-to-end rig: the web application played by a local server, the program (or a test
// program) started under the test's own home and environment, and its pages driven over
// Qt WebEngine's remote debugging (the DevTools protocol over a websocket).
//
// Test thread only; everything here waits in a nested Qt event loop with a deadline.
#include <QJsonValue>
#include <QProcess>
#include <QString>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

class QWebSocket;

// Test failures show a JSON value as its compact text (found by argument lookup, so it lives
// beside QJsonValue in the global namespace).
void PrintTo(const QJsonValue& value, std::ostream* out);

namespace qm::e2e {

// The port of the test build's web application address.
inline constexpr int app_port = 47831;
inline const QString app_origin = QStringLiteral("http://127.0.0.1:47831");

// A Qt application object for the test process (needed by sockets and timers).
void ensure_qt_app();
int free_port();
// Runs the event loop until the condition holds or the time is up; true when it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A child process that is stopped (terminated, then killed) and reaped on destruction.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool start(const QString& program, const QStringList& args, const QProcessEnvironment& env);
    QProcess& process() { return *m_process; }
    bool running() const;
    // Waits for the process to end by itself; its exit code, or nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    std::unique_ptr<QProcess> m_process;
};

// The local web server (tests/e2e/support/app_server.py) on 127.0.0.1.
class AppServer {
public:
    // port 0 picks a free port.
    explicit AppServer(int port);
    int port() const { return m_port; }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    bool ok() const { return m_port > 0; }

private:
    Child m_child;
    int m_port = 0;
};

// One page target, driven over its DevTools websocket.
class PageDriver {
public:
    ~PageDriver();
    // Evaluates the expression in the page's main world, awaiting a promise; the value as JSON,
    // or the exception's text.
    std::expected<QJsonValue, QString> eval(const QString& expression,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // invoke(command, args) through window.quillomere: {"ok": value} or {"err": rejection}.
    QJsonValue invoke(const QString& command, const QString& args_js = QStringLiteral("{}"));
    QString url() const { return m_url; }

private:
    friend class DevToolsPort;
    QWebSocket* m_socket = nullptr;
    QString m_url;
    int m_next_id = 1;
    std::map<int, QJsonValue> m_replies;
};

// The DevTools endpoint of a running web engine.
class DevToolsPort {
public:
    explicit DevToolsPort(int port) : m_port(port) {}
    // The URLs of the page targets now open.
    std::vector<QString> page_urls();
    // Attaches to the first page whose URL satisfies the predicate, waiting for it to appear.
    std::unique_ptr<PageDriver> attach(const std::function<bool(const QString& url)>& match,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    int m_port;
};

// The environment of a program under test: a temporary home with the XDG folders, the debug
// log, remote debugging on a free port, and a folder of fake programs put first on PATH.
class ProgramEnv {
public:
    ProgramEnv();
    QProcessEnvironment environment() const;
    int devtools_port() const { return m_devtools_port; }
    std::filesystem::path home() const { return m_dir.path() / "home"; }
    std::filesystem::path debug_log() const { return m_dir.path() / "debug.log"; }
    std::filesystem::path fake_bin() const { return m_dir.path() / "bin"; }
    // A fake xdg-open that appends each URL it gets to this file, one a line.
    std::filesystem::path opened_log() const { return m_dir.path() / "opened.log"; }
    std::vector<std::string> debug_lines() const;
    std::vector<std::string> opened_urls() const;

private:
    qm::test::TempDir m_dir;
    int m_devtools_port = 0;
};

// The real program under its own ProgramEnv against the local web application at the test
// build's address, with the DevTools port of its pages.
class ProgramRun {
public:
    ProgramRun();
    // Starts the program with the arguments; the environment may be prepared before.
    bool start(const QStringList& args = {});
    // The main window's page once its bridge is there (nothing, with a test failure, otherwise).
    std::unique_ptr<PageDriver> main_page();
    AppServer& app() { return m_app; }
    ProgramEnv& env() { return m_env; }
    Child& program() { return m_program; }
    DevToolsPort& port() { return m_port; }

private:
    AppServer m_app;
    ProgramEnv m_env;
    Child m_program;
    DevToolsPort m_port;
};

using qm::test::read_lines;
// Runs a short command (xdotool) and waits for it; true when it exited 0.
bool run_tool(const QString& program, const QStringList& args);
// Runs a short command and gives its standard output; empty when it fails.
QString tool_output(const QString& program, const QStringList& args);

// A window's place and size on the screen, in pixels.
struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// What the X display shows of a program, read from the X server itself (through the window
// manager's frames and the tray's panel). The program's windows carry this class.
inline const QString program_window_class = QStringLiteral("quillomere-desktop");
// A window the display shows now (mapped, and so are all its ancestors), with its place.
struct ShownWindow {
    WindowRect rect;
    // Placed by its program rather than the window manager: menus, tooltips, the tray icon.
    bool override_redirect = false;
    bool tooltip = false;
};
std::vector<ShownWindow> shown_windows(const QString& window_class);
// The program's tray icon (its one small window, which the tray embeds) once the display shows
// it; nothing when it does not within 15 s.
std::optional<WindowRect> program_tray_icon();
// Clicks the program's tray icon with the button as soon as no other window of the program lies
// over it (the companion is placed in the icon's corner, a menu opens beside it); false when the
// icon does not show free within 15 s or the click fails.
bool click_program_tray(int button);
// The program's menu open now (the tray icon's): its window placed by itself that is neither
// the icon nor a tooltip.
std::optional<WindowRect> open_program_menu();

}  // namespace qm::e2e
