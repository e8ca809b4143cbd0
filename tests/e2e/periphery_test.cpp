// The program's life beside its windows, end to end: the tray icon and its menu, the global
// shortcut, second starts, the sign-in round trip through a deep link, the first run's start at
// login, and the system commands' answers. The real program runs under Xvfb with openbox and
// trayer, against the local web application.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>

#include "config/build_settings.h"
#include "tests/e2e/support/rig.h"

using namespace qm::e2e;
using namespace std::chrono_literals;

namespace {

int count(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class PeripheryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ensure_qt_app();
        s_app = new AppServer(app_port);
    }
    static void TearDownTestSuite() { delete s_app; }

    void SetUp() override { ASSERT_TRUE(s_app->ok()); }

    bool start(const QStringList& args = {})
    {
        if (!m_program.start(QString::fromStdString(qm::test::program_path().string()), args, m_env.environment()))
            return false;
        m_port = std::make_unique<DevToolsPort>(m_env.devtools_port());
        return true;
    }
    // A later start with the same home: hands its arguments over and ends; its exit code.
    std::optional<int> second_start(const QStringList& args)
    {
        Child second;
        if (!second.start(QString::fromStdString(qm::test::program_path().string()), args, m_env.environment()))
            return std::nullopt;
        return second.wait_exit(30s);
    }
    std::unique_ptr<PageDriver> main_page()
    {
        return m_port->attach(
            [](const QString& url) { return url.startsWith(app_origin) && !url.contains("/menubar"); });
    }
    std::unique_ptr<PageDriver> companion_page()
    {
        return m_port->attach([](const QString& url) { return url.startsWith(app_origin + "/menubar"); });
    }
    static bool visible(PageDriver& page)
    {
        auto state = page.eval("document.visibilityState");
        return state && state->toString() == "visible";
    }
    static bool becomes(PageDriver& page, bool shown)
    {
        return wait_until([&] { return visible(page) == shown; }, 10s);
    }
    // Whether the focus comes to (or leaves) the page's window, as the window manager moves it.
    static bool focus_becomes(PageDriver& page, bool focused)
    {
        return wait_until(
            [&] {
                auto state = page.eval("document.hasFocus()");
                return state && state->toBool() == focused;
            },
            10s);
    }
    // Hiding the companion while it has the focus is a loss of focus the program notes before
    // the hide returns, and it swallows the first toggle within its grace (500 ms) after that,
    // taking it for the click that caused the loss. The grace is the program's own time, so it
    // is let pass, with room to spare.
    static void wait_out_blur_grace()
    {
        wait_until([] { return false; }, 1s);
    }
    // Opens the tray icon's menu and picks an item with the keys. The menu may show a moment
    // before it holds the keyboard, and keys pressed in that moment go elsewhere: they are
    // pressed again while the menu stays open.
    static bool pick_from_tray_menu(const QStringList& keys)
    {
        if (!click_program_tray(3) || !wait_until([] { return open_program_menu().has_value(); }, 15s))
            return false;
        for (int presses = 0; presses < 3; ++presses) {
            if (!run_tool("xdotool", QStringList{"key"} + keys))
                return false;
            if (wait_until([] { return !open_program_menu(); }, 10s))
                return true;
        }
        return false;
    }
    std::vector<std::string> debug_lines() const { return m_env.debug_lines(); }

    static inline AppServer* s_app = nullptr;
    ProgramEnv m_env;
    Child m_program;
    std::unique_ptr<DevToolsPort> m_port;
};

TEST_F(PeripheryTest, FirstRunAtLoginTurnsLoginOnAndKeepsTheMainWindowHidden)
{
    ASSERT_TRUE(start({"--autostart"}));
    auto main = main_page();
    ASSERT_TRUE(main);
    EXPECT_FALSE(visible(*main));

    const auto prefs =
        qm::test::read_file(m_env.home() / ".local/share" / std::string(qm::build::app_identifier) / "prefs.json");
    EXPECT_NE(prefs.find("\"started\":true"), std::string::npos) << prefs;
    bool entry_found = false;
    for (const auto& file : std::filesystem::directory_iterator(m_env.home() / ".config/autostart")) {
        const std::string text = qm::test::read_file(file.path());
        entry_found = text.find("--autostart") != std::string::npos;
    }
    EXPECT_TRUE(entry_found);

    // desktop_info: its members in order, login read back from the entry.
    auto keys = main->eval("window.quillomere.invoke('desktop_info', {}).then(v => Object.keys(v).join(','))");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->toString(), "os,version,login,shortcut,update,browser,computer");
    auto info = main->invoke("desktop_info").toObject()["ok"].toObject();
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info["login"], true);
    EXPECT_EQ(info["shortcut"], "on");
    // The test build's first update check comes 2 s after the update timer starts and cannot
    // reach an https address, so by now the status may have moved on from idle.
    const QString update_state = info["update"].toObject()["state"].toString();
    EXPECT_TRUE(update_state == "idle" || update_state == "checking" || update_state == "failed")
        << update_state.toStdString();

    // Turning login off removes the entry; the answer is the state read back.
    EXPECT_EQ(main->invoke("desktop_set_login", "{on: false}"), QJsonValue(QJsonObject{{"ok", false}}));
    EXPECT_EQ(main->invoke("desktop_info").toObject()["ok"].toObject()["login"], false);
}

TEST_F(PeripheryTest, SecondStartsShowTheMainWindowOrToggleTheCompanion)
{
    ASSERT_TRUE(start({"--autostart"}));
    auto main = main_page();
    auto companion = companion_page();
    ASSERT_TRUE(main && companion);
    ASSERT_FALSE(visible(*main));

    EXPECT_EQ(second_start({}), 0);
    EXPECT_TRUE(becomes(*main, true));

    EXPECT_EQ(second_start({"--menubar"}), 0);
    EXPECT_TRUE(becomes(*companion, true));
    EXPECT_EQ(second_start({"--menubar"}), 0);
    EXPECT_TRUE(becomes(*companion, false));

    const auto lines = debug_lines();
    EXPECT_EQ(count(lines, "second start, 1 arguments"), 1);
    EXPECT_EQ(count(lines, "second start, 2 arguments"), 2);
    EXPECT_TRUE(m_program.running());
}

TEST_F(PeripheryTest, SignInRoundTripClaimsOnceWithTicketVerifierAndOs)
{
    ASSERT_TRUE(start());
    auto main = main_page();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->invoke("desktop_sign_in"), QJsonValue(QJsonObject{{"ok", QJsonValue::Null}}));
    ASSERT_TRUE(wait_until([&] { return !m_env.opened_urls().empty(); }, 10s));
    const QUrl sign_in(QString::fromStdString(m_env.opened_urls().front()));
    EXPECT_EQ(sign_in.toString(QUrl::RemoveQuery), app_origin + "/desktop/sign-in");
    const QString challenge = QUrlQuery(sign_in).queryItemValue("challenge");
    EXPECT_EQ(challenge.size(), 43);

    // A bad ticket changes nothing and keeps the verifier.
    EXPECT_EQ(second_start({"quillomere-desktop://signin?ticket=short"}), 0);
    ASSERT_TRUE(wait_until([&] { return count(debug_lines(), "links 1") == 1; }, 10s));

    const QString ticket = "abcdefghijklmnop";
    const QString link = "quillomere-desktop://signin?ticket=" + ticket;
    EXPECT_EQ(second_start({link}), 0);
    QString claim;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const QString& url : m_port->page_urls())
                if (url.startsWith(app_origin + "/api/v1/desktop/claim"))
                    claim = url;
            return !claim.isEmpty();
        },
        20s));
    const QUrlQuery query{QUrl(claim)};
    const auto items = query.queryItems();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0].first, "ticket");
    EXPECT_EQ(items[0].second, ticket);
    EXPECT_EQ(items[1].first, "verifier");
    EXPECT_EQ(items[2], (std::pair<QString, QString>("os", "linux")));
    const QByteArray digest = QCryptographicHash::hash(items[1].second.toUtf8(), QCryptographicHash::Sha256);
    EXPECT_EQ(QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
              challenge);

    // The same link again finds no verifier.
    EXPECT_EQ(second_start({link}), 0);
    ASSERT_TRUE(wait_until([&] { return count(debug_lines(), "links 1") == 3; }, 10s));
    const auto lines = debug_lines();
    EXPECT_EQ(count(lines, "claim"), 1);
    EXPECT_EQ(count(lines, "link quillomere-desktop://signin"), 3);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(ticket.toStdString()), std::string::npos) << line;
        EXPECT_EQ(line.find(items[1].second.toStdString()), std::string::npos) << line;
    }
}

TEST_F(PeripheryTest, TrayIconClickTogglesTheCompanionAndTheMenuWorks)
{
    ASSERT_TRUE(start({"--autostart"}));
    auto main = main_page();
    auto companion = companion_page();
    ASSERT_TRUE(main && companion);
    ASSERT_TRUE(program_tray_icon());

    // A left click opens the companion beside the icon; no menu opens. Placed in the icon's
    // corner of the screen, it covers the icon: it is hidden another way before the next click.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(click_program_tray(1));
        EXPECT_TRUE(becomes(*companion, true));
        EXPECT_FALSE(open_program_menu());
        EXPECT_EQ(main->invoke("desktop_hide"), QJsonValue(QJsonObject{{"ok", QJsonValue::Null}}));
        EXPECT_TRUE(becomes(*companion, false));
        wait_out_blur_grace();
    }

    // The menu opens on the right button: its first item brings up the main window, the second
    // toggles the companion. A menu closes when the focus moves between the program's windows,
    // so each opens once the focus has gone where the last step sent it.
    ASSERT_TRUE(focus_becomes(*companion, false));
    ASSERT_TRUE(pick_from_tray_menu({"Down", "Return"}));
    EXPECT_TRUE(becomes(*main, true));
    EXPECT_FALSE(visible(*companion));
    ASSERT_TRUE(focus_becomes(*main, true));
    ASSERT_TRUE(pick_from_tray_menu({"Down", "Down", "Return"}));
    EXPECT_TRUE(becomes(*companion, true));
    EXPECT_EQ(main->invoke("desktop_hide"), QJsonValue(QJsonObject{{"ok", QJsonValue::Null}}));
    EXPECT_TRUE(becomes(*companion, false));

    // Relabelled items keep working; the last item ends the program with exit code 0.
    EXPECT_EQ(main->invoke("desktop_words", "{open: 'Abrir', today: ' ', quit: 'Salir'}"),
              QJsonValue(QJsonObject{{"ok", QJsonValue::Null}}));
    ASSERT_TRUE(focus_becomes(*main, true));
    ASSERT_TRUE(pick_from_tray_menu({"Up", "Return"}));
    EXPECT_EQ(m_program.wait_exit(60s), 0);
}

TEST_F(PeripheryTest, AltSpaceTogglesTheCompanion)
{
    ASSERT_TRUE(start({"--autostart"}));
    auto companion = companion_page();
    ASSERT_TRUE(companion);
    ASSERT_TRUE(wait_until([&] { return count(debug_lines(), "start 0.3.0 at login") == 1; }, 10s));

    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+space"}));
    EXPECT_TRUE(becomes(*companion, true));
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+space"}));
    EXPECT_TRUE(becomes(*companion, false));
    EXPECT_EQ(count(debug_lines(), "shortcut"), 2);

    // The key works as well while one of the program's own windows has the focus: the main
    // window's, then the companion's.
    auto main = main_page();
    ASSERT_TRUE(main);
    EXPECT_EQ(second_start({}), 0);
    ASSERT_TRUE(focus_becomes(*main, true));
    // A toggle within the grace that follows a loss of focus by the companion is swallowed. On a
    // loaded machine that loss may be seen late, and the window system may report it more than
    // once (on hiding, then when another window takes the focus), so the key is pressed again
    // until the companion shows.
    int presses = 0;
    bool shown = false;
    while (!shown && presses < 4) {
        ASSERT_TRUE(run_tool("xdotool", {"key", "alt+space"}));
        ++presses;
        // Long enough for a loaded machine to show the companion: a press whose toggle is merely
        // slow must not be taken for a swallowed one.
        shown = wait_until([&] { return visible(*companion); }, 8s);
    }
    ASSERT_TRUE(shown);
    ASSERT_TRUE(focus_becomes(*companion, true));
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+space"}));
    EXPECT_TRUE(becomes(*companion, false));
    EXPECT_EQ(count(debug_lines(), "shortcut"), 3 + presses);

    // Turned off, the key does nothing: it goes on to the window that has the focus, the main
    // window's page, and once the page has it the program can no longer take it.
    EXPECT_EQ(main->invoke("desktop_set_shortcut", "{on: false}"), QJsonValue(QJsonObject{{"ok", "off"}}));
    EXPECT_EQ(second_start({}), 0);
    ASSERT_TRUE(focus_becomes(*main, true));
    ASSERT_TRUE(main->eval("window.__keys = []; addEventListener('keydown', e => __keys.push(e.altKey + ' ' + e.code), "
                           "true); true"));
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+space"}));
    EXPECT_TRUE(wait_until(
        [&] {
            auto seen = main->eval("__keys.includes('true Space')");
            return seen && seen->toBool();
        },
        10s));
    EXPECT_FALSE(visible(*companion));
    EXPECT_EQ(count(debug_lines(), "shortcut"), 3 + presses);
}

TEST_F(PeripheryTest, AltSpaceHeldByAnotherClientIsTaken)
{
    // A small X client that grabs Alt+Space first and holds it until its input closes.
    Child holder;
    const QString script = R"(
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
x.XGrabKey(d, x.XKeysymToKeycode(d, 0x20), 8, x.XDefaultRootWindow(d), 1, 1, 1)
x.XSync(d, 0)
print("ready", flush=True)
sys.stdin.read()
)";
    ASSERT_TRUE(holder.start("python3", {"-c", script}, QProcessEnvironment::systemEnvironment()));
    ASSERT_TRUE(wait_until([&] { return holder.process().canReadLine(); }, 10s));

    ASSERT_TRUE(start());
    auto main = main_page();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->invoke("desktop_info").toObject()["ok"].toObject()["shortcut"], "taken");
    EXPECT_EQ(main->invoke("desktop_set_shortcut", "{on: true}"), QJsonValue(QJsonObject{{"ok", "taken"}}));
    const auto lines = debug_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("shortcut taken: "); }),
              2);
    EXPECT_EQ(count(lines, "shortcut Taken"), 1);
}

TEST_F(PeripheryTest, TrayPictureAndNotificationBody)
{
    ASSERT_TRUE(start({"--autostart"}));
    auto main = main_page();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->invoke("desktop_tray", "{png: Array(262145).fill(0), tip: 'x'}"),
              QJsonValue(QJsonObject{{"err", "too_big"}}));
    EXPECT_EQ(main->invoke("desktop_tray", "{png: [1, 2, 3], tip: 'x'}").toObject().contains("err"), true);
    EXPECT_TRUE(std::filesystem::exists(m_env.debug_log().string() + ".tray.png"));

    // The body is sent with its markup escaped; the bus shows the call even without a server.
    Child monitor;
    ASSERT_TRUE(monitor.start("dbus-monitor",
                              {"--session", "interface='org.freedesktop.Notifications',member='Notify'"},
                              QProcessEnvironment::systemEnvironment()));
    // The bus takes its own name back from a connection once it has made it a monitor.
    QByteArray seen;
    ASSERT_TRUE(wait_until(
        [&] {
            seen += monitor.process().readAllStandardOutput();
            return seen.contains("member=NameLost");
        },
        10s))
        << seen.toStdString();
    main->invoke("desktop_note", "{title: 'Title', body: '<b>bold</b> & more'}");
    EXPECT_TRUE(wait_until(
        [&] {
            seen += monitor.process().readAllStandardOutput();
            return seen.contains("&lt;b&gt;bold&lt;/b&gt; &amp; more");
        },
        10s))
        << seen.toStdString();
}

TEST_F(PeripheryTest, ADisplayWithoutATrayStillRunsTheProgram)
{
    // A bare X display of its own: no window manager, no tray. Xvfb picks a free display number
    // and writes it to its standard output: a number chosen here from the lock files could be
    // taken by another run starting at the same moment.
    Child xvfb;
    ASSERT_TRUE(xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                           QProcessEnvironment::systemEnvironment()));
    int display = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            bool number = false;
            if (xvfb.process().canReadLine())
                if (const int n = xvfb.process().readLine().trimmed().toInt(&number); number)
                    display = n;
            return display >= 0 || !xvfb.running();
        },
        10s));
    ASSERT_GE(display, 0) << "Xvfb reported no display";

    QProcessEnvironment env = m_env.environment();
    env.insert("DISPLAY", QStringLiteral(":%1").arg(display));
    ASSERT_TRUE(m_program.start(QString::fromStdString(qm::test::program_path().string()), {}, env));
    m_port = std::make_unique<DevToolsPort>(m_env.devtools_port());
    auto main = main_page();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->invoke("desktop_tray", "{png: [1, 2, 3], tip: 'x'}"), QJsonValue(QJsonObject{{"err", "no_tray"}}));
    EXPECT_TRUE(m_program.running());
}

}  // namespace
