// The real program against the local web application: page calls through the bridge and the
// dispatcher, the windows' navigation rules, the page-load line, and the companion window's
// toggling and blur rule, with real key presses and clicks under the test display.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

#include "tests/e2e/support/rig.h"

using namespace qm::e2e;
using namespace std::chrono_literals;

namespace {

class ShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ensure_qt_app();
        s_app = new AppServer(app_port);
        s_env = new ProgramEnv();
        s_program = new Child();
        ASSERT_TRUE(s_app->ok());
        ASSERT_TRUE(s_program->start(program(), {}, s_env->environment()));
        s_port = new DevToolsPort(s_env->devtools_port());
    }
    static void TearDownTestSuite()
    {
        delete s_port;
        delete s_program;
        delete s_env;
        delete s_app;
    }
    static QString program() { return QString::fromStdString(qm::test::program_path().string()); }

    static std::unique_ptr<PageDriver> main_page()
    {
        if (!s_program->running()) {
            ADD_FAILURE() << "the program is not running";
            return nullptr;
        }
        auto page = s_port->attach([](const QString& url) {
            return url.startsWith(app_origin + "/") && !url.startsWith(app_origin + "/menubar");
        });
        EXPECT_TRUE(page) << "the main window's page did not appear";
        return page;
    }
    static std::unique_ptr<PageDriver> companion_page()
    {
        if (!s_program->running()) {
            ADD_FAILURE() << "the program is not running";
            return nullptr;
        }
        auto page = s_port->attach([](const QString& url) { return url.startsWith(app_origin + "/menubar"); });
        EXPECT_TRUE(page) << "the companion window's page did not appear";
        return page;
    }
    // A second start of the program with the arguments; it hands them over and ends with 0.
    static void second_start(const QStringList& args)
    {
        Child second;
        ASSERT_TRUE(second.start(program(), args, s_env->environment()));
        EXPECT_EQ(second.wait_exit(20s), 0);
    }
    static bool companion_visible(PageDriver& page)
    {
        auto state = page.eval("document.visibilityState");
        return state && state->toString() == "visible";
    }

    static inline AppServer* s_app = nullptr;
    static inline ProgramEnv* s_env = nullptr;
    static inline Child* s_program = nullptr;
    static inline DevToolsPort* s_port = nullptr;
};

QJsonObject ok(const QJsonValue& value)
{
    return QJsonObject{{"ok", value}};
}
QJsonObject err(const QString& text)
{
    return QJsonObject{{"err", text}};
}

TEST_F(ShellTest, PageCallsGoThroughTheDispatcher)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->invoke("desktop_os"), ok("linux"));
    EXPECT_EQ(page->invoke("desktop_nope"), err("Command desktop_nope not found"));
    EXPECT_EQ(page->invoke("Desktop_os"), err("Command Desktop_os not found"));
    // Banner commands belong to banner windows only.
    EXPECT_EQ(page->invoke("desktop_screen_input", "{id: 'x', message: 'y'}"),
              err("desktop_screen_input not allowed on window main"));
    EXPECT_EQ(page->invoke("desktop_fit", "{}"),
              err("invalid args `height` for command `desktop_fit`: command desktop_fit missing required key height"));
    auto wrong = page->invoke("desktop_fit", "{height: '300'}").toObject();
    ASSERT_TRUE(wrong.contains("err"));
    EXPECT_TRUE(wrong["err"].toString().startsWith("invalid args `height` for command `desktop_fit`: "))
        << wrong["err"].toString().toStdString();
    EXPECT_TRUE(page->invoke("desktop_tray", "{png: [256], tip: 'x'}")["err"].toString().startsWith(
        "invalid args `png` for command `desktop_tray`: "));
}

TEST_F(ShellTest, OutsideLinksGoToTheSystemOpenerAndThePageStays)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->eval("document.getElementById('out').click(); true"));
    ASSERT_TRUE(page->eval("document.getElementById('file').click(); true"));
    ASSERT_TRUE(page->eval("document.getElementById('blank').click(); true"));
    ASSERT_TRUE(wait_until([&] { return s_env->opened_urls().size() >= 2; }, 10s));
    wait_until([] { return false; }, 500ms);  // a refused file link must not arrive late either
    auto opened = s_env->opened_urls();
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/outside?x=1", "mailto:someone@example.org"}));
    EXPECT_EQ(*page->eval("location.href"), QJsonValue(app_origin + "/"));
}

TEST_F(ShellTest, FramesOfOtherOriginsLoadWithoutTheBridge)
{
    // The navigation rules hold for the top frame only: an embedded page of another origin
    // loads in its frame, is not handed to the system opener, and finds no bridge.
    AppServer other(0);
    ASSERT_TRUE(other.ok());
    auto page = main_page();
    ASSERT_TRUE(page);
    auto before = s_env->opened_urls().size();
    QString frame = app_origin + "/frame?src=" + other.origin() + "/child";
    ASSERT_TRUE(page->eval("location.href = '" + frame + "'; true"));
    auto framed = s_port->attach([&](const QString& url) { return url == frame; });
    ASSERT_TRUE(framed);
    ASSERT_TRUE(wait_until([&] { return framed->eval("window.__child")->isObject(); }, 20s));
    EXPECT_EQ(*framed->eval("window.__child"),
              QJsonValue(QJsonObject{{"qt", "undefined"}, {"transport", false}, {"bridge", "undefined"}}));
    EXPECT_EQ(s_env->opened_urls().size(), before);
    EXPECT_EQ(framed->invoke("desktop_os"), ok("linux"));
    ASSERT_TRUE(framed->eval("location.href = '/'; true"));
}

TEST_F(ShellTest, PageLoadsAreLoggedWithQueryNamesOnly)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->eval("location.href = '/chat?tab=1&q=abc'; true"));
    auto moved = s_port->attach([](const QString& url) { return url.contains("/chat?"); });
    ASSERT_TRUE(moved);
    auto count = [] {
        auto lines = s_env->debug_lines();
        return std::count(lines.begin(), lines.end(), std::string("page /chat [\"tab\", \"q\"]"));
    };
    ASSERT_TRUE(wait_until([&] { return count() >= 2; }, 10s));
    EXPECT_EQ(count(), 2);
    for (const auto& line : s_env->debug_lines())
        EXPECT_EQ(line.find("abc"), std::string::npos) << line;
    ASSERT_TRUE(moved->eval("location.href = '/'; true"));
}

TEST_F(ShellTest, CompanionTogglesAndHidesOnBlur)
{
    auto companion = companion_page();
    auto page = main_page();
    ASSERT_TRUE(companion && page);
    EXPECT_FALSE(companion_visible(*companion));

    // "--menubar" from a second start shows it.
    second_start({"--menubar"});
    ASSERT_TRUE(wait_until([&] { return companion_visible(*companion); }, 10s));

    // A click into the main window takes the focus away: the companion hides and notes the
    // moment; a click on the tray icon right after it (within 500 ms) toggles nothing.
    auto tray = program_tray_icon();
    ASSERT_TRUE(tray) << "no tray icon";
    auto x = page->eval("window.screenX + 200")->toInt();
    auto y = page->eval("window.screenY + 200")->toInt();
    ASSERT_TRUE(run_tool("xdotool",
                         {"mousemove", QString::number(x), QString::number(y), "click", "1", "mousemove",
                          QString::number(tray->x + tray->width / 2), QString::number(tray->y + tray->height / 2),
                          "click", "1"}));
    ASSERT_TRUE(wait_until([&] { return !companion_visible(*companion); }, 10s));
    wait_until([] { return false; }, 800ms);
    EXPECT_FALSE(companion_visible(*companion));
    auto lines = s_env->debug_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "blur"), lines.end());

    // The next click shows it again; "--menubar" while it is open hides it.
    ASSERT_TRUE(run_tool("xdotool", {"click", "1"}));
    EXPECT_TRUE(wait_until([&] { return companion_visible(*companion); }, 10s));
    second_start({"--menubar"});
    EXPECT_TRUE(wait_until([&] { return !companion_visible(*companion); }, 10s));
}

TEST_F(ShellTest, DocumentsOfNoOriginAtTheAppAddressGetNoBridge)
{
    // Whether the debug log holds a "words" line of a call with this first word.
    auto words_dispatched = [](const std::string& first) {
        auto lines = s_env->debug_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with("words " + first + "|"); });
    };
    auto page = main_page();
    ASSERT_TRUE(page);
    auto reads = [&](const QString& expression, const QJsonValue& expected) {
        auto value = page->eval(expression);
        return value && *value == expected;
    };
    // A page of the application's address served sandboxed has an opaque origin of its own.
    ASSERT_TRUE(page->eval("location.href = '/sandboxed'; true"));
    ASSERT_TRUE(wait_until([&] { return reads("window.__tries && window.__tries.length", 4); }, 20s));
    EXPECT_EQ(*page->eval("[location.pathname, self.origin, typeof window.quillomere]"),
              QJsonValue(QJsonArray{"/sandboxed", "null", "undefined"}));
    EXPECT_EQ(*page->eval("window.__tries"),
              QJsonValue(QJsonArray{"at once no bridge", "ready no bridge", "load no bridge", "timer no bridge"}));
    EXPECT_FALSE(words_dispatched("sandboxed"));

    // A load that fails at the network level: the engine's error page stays under the address.
    ASSERT_TRUE(page->eval("location.href = '/broken'; true"));
    ASSERT_TRUE(wait_until([&] { return reads("location.href", "chrome-error://chromewebdata/"); }, 20s));
    auto tried = page->eval("typeof window.quillomere !== 'object' ? 'no bridge' : "
                            "window.quillomere.invoke('desktop_words', {open: 'failed', today: 'x', quit: 'y'})"
                            ".then(() => 'answered', e => 'refused ' + e)");
    ASSERT_TRUE(tried) << tried.error().toStdString();
    EXPECT_EQ(*tried, QJsonValue("no bridge"));
    EXPECT_TRUE(reads("self.origin", "null"));
    EXPECT_FALSE(words_dispatched("failed"));

    // A document of the application's origin is granted again.
    ASSERT_TRUE(page->eval("location.href = '" + app_origin + "/'; true"));
    ASSERT_TRUE(wait_until([&] { return reads("typeof window.quillomere", "object"); }, 20s));
    EXPECT_EQ(page->invoke("desktop_os"), ok("linux"));
}

TEST_F(ShellTest, ZQuitEndsTheProgramWithZero)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    // Called a moment later, so that the evaluation answers before the program is gone.
    ASSERT_TRUE(page->eval("setTimeout(() => window.quillomere.invoke('desktop_quit'), 100); true"));
    EXPECT_EQ(s_program->wait_exit(20s), 0);
}

}  // namespace
