// The page bridge end to end: a real Qt WebEngine window in a test program, driven over remote
// debugging, against the local web application and a second local origin.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

#include "tests/e2e/support/rig.h"

using namespace qm::e2e;
using namespace std::chrono_literals;

namespace {

class BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ensure_qt_app();
        s_app = new AppServer(app_port);
        s_other = new AppServer(0);
        s_env = new ProgramEnv();
        s_harness = new Child();
        ASSERT_TRUE(s_app->ok() && s_other->ok());
        auto env = s_env->environment();
        env.insert("QM_HARNESS_EVENTS", QString::fromStdString(events_file().string()));
        ASSERT_TRUE(s_harness->start(
            QStringLiteral(QM_BRIDGE_HARNESS_PATH),
            {app_origin + QStringLiteral("/frame?src=") + s_other->origin() + QStringLiteral("/child")}, env));
        s_port = new DevToolsPort(s_env->devtools_port());
    }
    static void TearDownTestSuite()
    {
        delete s_port;
        delete s_harness;
        delete s_env;
        delete s_other;
        delete s_app;
    }

    static std::filesystem::path events_file() { return s_env->home() / "window-events.log"; }

    std::unique_ptr<PageDriver> main_page()
    {
        auto page = s_port->attach([](const QString& url) { return url.startsWith(app_origin); });
        EXPECT_TRUE(page) << "no page of the app origin";
        return page;
    }

    static inline AppServer* s_app = nullptr;
    static inline AppServer* s_other = nullptr;
    static inline ProgramEnv* s_env = nullptr;
    static inline Child* s_harness = nullptr;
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

TEST_F(BridgeTest, GrantedCallsAreAnsweredWithJsonOrBytes)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    EXPECT_EQ(
        page->invoke("test_echo", "{a: 1, s: 'é\\u0000'}"),
        ok(QJsonObject{{"args", QJsonObject{{"a", 1}, {"s", QStringLiteral("é") + QChar(0)}}}, {"window", "main"}}));
    // No arguments at all arrive as an empty object.
    EXPECT_EQ(page->invoke("test_echo", "undefined"), ok(QJsonObject{{"args", QJsonObject{}}, {"window", "main"}}));
    // Raw bytes in, bytes out as an ArrayBuffer.
    EXPECT_EQ(page->invoke("test_echo", "new Uint8Array([1, 2, 250])"),
              ok(QJsonObject{{"bytes", QJsonArray{1, 2, 250}}, {"window", "main"}}));
    auto bytes = page->eval("window.quillomere.invoke('test_bytes').then(b => b instanceof ArrayBuffer ? "
                            "Array.from(new Uint8Array(b)) : 'not bytes')");
    ASSERT_TRUE(bytes) << bytes.error().toStdString();
    EXPECT_EQ(*bytes, QJsonValue(QJsonArray{0, 1, 2, 255}));
}

TEST_F(BridgeTest, UnknownAndUngrantedCommandsFailClosed)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->invoke("test_nope"), err("Command test_nope not found"));
    EXPECT_EQ(page->invoke("Test_echo"), err("Command Test_echo not found"));
    // Any name comes back whole: spaces, digits and characters outside the basic plane.
    const QString odd = QStringLiteral("test_echo 12 x\u00e9\U0001F600{}");
    EXPECT_EQ(page->invoke(odd, "{a: 1}"), err("Command " + odd + " not found"));
    // Granted to the local window only.
    EXPECT_EQ(page->invoke("test_local"), err("test_local not allowed on window main"));

    auto local = s_port->attach([](const QString& url) { return url.startsWith("qm-local://localhost/"); });
    ASSERT_TRUE(local);
    EXPECT_EQ(local->invoke("test_local"), ok("local"));
    EXPECT_EQ(local->invoke("test_echo"), err("test_echo not allowed on window local-1"));
}

TEST_F(BridgeTest, GarbageArgumentsFailWithoutHarm)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    auto rejected = [&](const QString& args) { return page->invoke("test_echo", args).toObject().contains("err"); };
    EXPECT_TRUE(rejected("{n: 1n}"));  // not JSON at all
    EXPECT_TRUE(rejected("(() => { const o = {}; o.o = o; return o; })()"));  // circular
    EXPECT_TRUE(rejected("JSON.parse('['.repeat(300) + ']'.repeat(300))"));  // too deep
    // A lone surrogate arrives as U+FFFD, never as broken text.
    EXPECT_EQ(page->invoke("test_echo", "{s: '\\ud800'}"),
              ok(QJsonObject{{"args", QJsonObject{{"s", QString(QChar(0xFFFD))}}}, {"window", "main"}}));
    EXPECT_EQ(page->invoke("test_echo", "{ok: true}"),
              ok(QJsonObject{{"args", QJsonObject{{"ok", true}}}, {"window", "main"}}));
}

TEST_F(BridgeTest, EveryCallSettlesOnceEvenWhenItsTaskDies)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    // Answered later on the main thread, from a worker, or by the reply going down unanswered.
    EXPECT_EQ(page->invoke("test_later"), ok("later"));
    EXPECT_EQ(page->invoke("test_fail"), err("the command ended without an answer"));
    EXPECT_EQ(page->invoke("test_throw"), err("the command ended without an answer"));
    // Many calls at once: each promise gets its own answer.
    auto many = page->eval("Promise.all([...Array(50).keys()].map(i => window.quillomere.invoke('test_echo', {i})"
                           ".then(v => v.args.i))).then(list => list.every((v, i) => v === i))");
    ASSERT_TRUE(many);
    EXPECT_EQ(*many, QJsonValue(true));
}

TEST_F(BridgeTest, PageScriptsWrappingTheTransportNeverSeeTheKey)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    auto seen =
        page->eval("(async () => { const t = qt.webChannelTransport, original = t.send, wrapper = function (m) {"
                   " window.__sent = (window.__sent || '') + m; return original.call(this, m); };"
                   " t.send = wrapper; const installed = t.send === wrapper;"
                   " const answer = await window.quillomere.invoke('test_echo', {k: 1});"
                   " t.send = original; return [installed, answer.args.k, window.__sent || ''];"
                   " })()");
    ASSERT_TRUE(seen) << seen.error().toStdString();
    EXPECT_EQ(*seen, QJsonValue(QJsonArray{true, 1, ""}));
}

TEST_F(BridgeTest, CrossOriginFrameHasNoBridgeAndNoTransport)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(wait_until(
        [&] {
            auto child = page->eval("window.__child");
            return child && child->isObject();
        },
        20s));
    auto child = page->eval("window.__child");
    EXPECT_EQ(*child, QJsonValue(QJsonObject{{"qt", "undefined"}, {"transport", false}, {"bridge", "undefined"}}));
}

TEST_F(BridgeTest, EventsReachOnlyListeningPagesWithTheGrant)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    auto listened =
        page->eval("window.__got = []; window.quillomere.listen('test-evt', e => window.__got.push(e.payload))"
                   ".then(u => { window.__unlisten = u; return typeof u; })");
    ASSERT_TRUE(listened);
    EXPECT_EQ(*listened, QJsonValue("function"));

    auto local = s_port->attach([](const QString& url) { return url.startsWith("qm-local://localhost/"); });
    ASSERT_TRUE(local);
    auto refused = local->eval("window.quillomere.listen('test-evt', () => {}).then(() => 'listening', e => e)");
    EXPECT_EQ(*refused, QJsonValue("listen not allowed on window local-1"));

    EXPECT_EQ(page->invoke("test_emit", "{name: 'test-evt', payload: {n: 1}}"), ok(QJsonValue::Null));
    EXPECT_EQ(page->invoke("test_emit", "{name: 'other-evt', payload: {n: 2}}"), ok(QJsonValue::Null));
    ASSERT_TRUE(wait_until([&] { return page->eval("window.__got.length")->toInt() >= 1; }, 10s));
    EXPECT_EQ(*page->eval("window.__got"), QJsonValue(QJsonArray{QJsonObject{{"n", 1}}}));

    // After unlisten nothing more arrives.
    ASSERT_TRUE(page->eval("window.__unlisten()"));
    EXPECT_EQ(page->invoke("test_emit", "{name: 'test-evt', payload: {n: 3}}"), ok(QJsonValue::Null));
    EXPECT_EQ(page->invoke("test_echo"), ok(QJsonObject{{"args", QJsonObject{}}, {"window", "main"}}));
    EXPECT_EQ(*page->eval("window.__got.length"), QJsonValue(1));
}

TEST_F(BridgeTest, LocalPagesCarryTheirPolicy)
{
    auto local = s_port->attach([](const QString& url) { return url.startsWith("qm-local://localhost/"); });
    ASSERT_TRUE(local);
    ASSERT_TRUE(wait_until([&] { return local->eval("window.moduleAnswer === 42")->toBool(); }, 10s));
    auto ran = local->eval("[window.inlineRan === true, window.okRan === true, window.isSecureContext, "
                           "document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content]");
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, QJsonValue(QJsonArray{false, true, true, "default-src 'self'; script-src 'self'"}));
    // A file the table does not hold is not found.
    auto missing = local->eval("fetch('/nothing.js').then(r => r.status, e => 'failed')");
    ASSERT_TRUE(missing);
    EXPECT_NE(*missing, QJsonValue(200));
}

TEST_F(BridgeTest, YEachDocumentGetsTheBridgeAfterNavigationAndBack)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    QString start = page->url();
    ASSERT_TRUE(page->eval("location.href = '/second'; true"));
    auto second = s_port->attach([](const QString& url) { return url.endsWith("/second"); });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->invoke("test_echo"), ok(QJsonObject{{"args", QJsonObject{}}, {"window", "main"}}));
    // Back (possibly from the page cache): the earlier document calls again.
    ASSERT_TRUE(second->eval("history.back(); true"));
    auto back = s_port->attach([&](const QString& url) { return url == start; });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->invoke("test_echo"), ok(QJsonObject{{"args", QJsonObject{}}, {"window", "main"}}));
}

TEST_F(BridgeTest, AWindowThatCannotCloseStillHearsTheCloseRequest)
{
    auto local = s_port->attach([](const QString& url) { return url.startsWith("qm-local://localhost/"); });
    auto page = main_page();
    ASSERT_TRUE(local && page);
    // The pages load before their windows show. Both windows show first, and the window manager
    // gives the main window the focus it hands to a new window, or that would come later and
    // take the key below for the main window.
    ASSERT_TRUE(wait_until(
        [] {
            return !tool_output("xdotool", {"search", "--onlyvisible", "--name", "^local$"}).isEmpty();
        },
        20s));
    ASSERT_TRUE(wait_until(
        [&] {
            auto focused = page->eval("document.hasFocus()");
            return focused && focused->toBool();
        },
        20s));
    // The window manager's close (Alt+F4 in openbox) on the undecorated, unclosable window.
    ASSERT_TRUE(run_tool("xdotool", {"search", "--name", "^local$", "windowactivate", "--sync", "key", "alt+F4"}));
    // Activation may report focus first; wait for the close request itself.
    auto heard_close = [] {
        auto lines = read_lines(events_file());
        return std::find(lines.begin(), lines.end(), "local-1 close_requested") != lines.end();
    };
    EXPECT_TRUE(wait_until(heard_close, 20s));
    // The page still answers, so the request has been handled without closing the window: a
    // window that was closed would have ended with it.
    EXPECT_EQ(local->invoke("test_local"), ok("local"));
    auto events = read_lines(events_file());
    EXPECT_EQ(std::find(events.begin(), events.end(), "local-1 destroyed"), events.end());
}

// Runs last: it moves the main window to another origin.
TEST_F(BridgeTest, ZPageOfAnotherOriginInTheWindowGetsNoBridge)
{
    auto page = main_page();
    ASSERT_TRUE(page);
    QString other = s_other->origin() + "/elsewhere";
    ASSERT_TRUE(page->eval("location.href = '" + other + "'; true"));
    auto moved = s_port->attach([&](const QString& url) { return url == other; });
    ASSERT_TRUE(moved);
    // The bridge script leaves a document of an origin the window is not granted alone.
    auto bridge = moved->eval("[location.href, typeof window.quillomere]");
    ASSERT_TRUE(bridge) << bridge.error().toStdString();
    EXPECT_EQ(*bridge, QJsonValue(QJsonArray{other, "undefined"}));
    // Back on the application's origin, the same window's page is granted again.
    ASSERT_TRUE(moved->eval("history.back(); true"));
    auto back = s_port->attach([](const QString& url) { return url.startsWith(app_origin); });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->invoke("test_echo"), ok(QJsonObject{{"args", QJsonObject{}}, {"window", "main"}}));
}

}  // namespace
