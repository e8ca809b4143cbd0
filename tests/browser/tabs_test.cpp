// open_tab and the browser commands against a fake browser with targets, started through a
// stand-in executable named by QM_BROWSER.
#include <gtest/gtest.h>

#include "browser/commands.h"
#include "browser/tabs.h"
#include "core/strict_json.h"
#include "tests/browser/fake_browser.h"
#include "tests/support/test_support.h"

using namespace qm::browser;
using namespace qm::browser::test;
using namespace std::chrono_literals;

namespace {

// A home, a fake browser with targets, and QM_BROWSER naming the stand-in that "starts" it.
struct Rig {
    qm::test::TempHome home;
    qm::test::TempDir bin;
    // The script and the test share this state, so a test can close targets or make methods fail
    // while the fake answers on its own thread.
    std::shared_ptr<MiniBrowserState> state = std::make_shared<MiniBrowserState>();
    FakeBrowser fake{mini_browser(state)};
    qm::test::ScopedEnv browser{"QM_BROWSER", write_fake_browser_program(bin.path()).string()};
    qm::test::ScopedEnv args{"FAKE_BROWSER_ARGS", (bin.path() / "args").string()};
    qm::test::ScopedEnv port{"FAKE_BROWSER_PORT", std::to_string(fake.port())};
    qm::test::ScopedEnv debug{"QM_DESKTOP_DEBUG", (bin.path() / "debug.log").string()};
    // The profile folder is resolved after the home and environment above are in place. It does
    // not exist until a fresh open starts the browser.
    std::filesystem::path profile = *resolve_profile_dir();

    Rig() { ensure_core_app(); }

    // Short link and start limits, so a stuck step fails the test in seconds instead of hanging
    // it.
    static void quick(Browsers& browsers)
    {
        browsers.link_limits = LinkLimits{5s, 2s};
        browsers.start_limits = StartLimits{10s, 20ms};
    }
    std::vector<std::string> started_args() const { return qm::test::read_lines(bin.path() / "args"); }
    std::vector<std::string> debug_lines() const { return qm::test::read_lines(bin.path() / "debug.log"); }
};

const CommandWaits quick_waits{10ms, 10ms, 50ms, ReadyWait{200ms, 10ms}};

}  // namespace

TEST(Tabs, AFreshLookStartsTheBrowserMakesATabAndALaterRunReattachesIt)
{
    Rig rig;
    Browsers browsers;
    Rig::quick(browsers);
    auto opened = open_tab(rig.profile, "d_one", browsers, true);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->tab, (TabHandle{"AB1", "S-AB1"}));
    EXPECT_EQ(rig.started_args(),
              (std::vector<std::string>{"--user-data-dir=" + rig.profile.string(), "--remote-debugging-port=0",
                                        "--no-first-run", "--no-default-browser-check", "about:blank"}));
    EXPECT_EQ(load_tab_entries(rig.profile), (TabEntries{{"d_one", "AB1"}}));
    EXPECT_EQ(methods_of(rig.fake),
              (std::vector<std::string>{"Browser.setDownloadBehavior", "Target.createTarget", "Target.attachToTarget",
                                        "Page.enable"}));

    // Known in memory: the same tab, nothing sent.
    const std::size_t sent = rig.fake.frames().size();
    // The Browsers object already holds the tab, so no frame is sent.
    auto again = open_tab(rig.profile, "d_one", browsers, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tab, opened->tab);
    EXPECT_EQ(rig.fake.frames().size(), sent);

    // The program restarts while the browser runs: the tab comes back from the file.
    Browsers restarted;
    Rig::quick(restarted);
    // A new Browsers has no link or tabs. Even without fresh, it finds the running browser through
    // the endpoint file and the tab through the tab list file.
    auto reattached = open_tab(rig.profile, "d_one", restarted, false);
    ASSERT_TRUE(reattached) << reattached.error();
    EXPECT_EQ(reattached->tab, (TabHandle{"AB1", "S-AB1"}));
    EXPECT_EQ(rig.started_args().size(), 5u);  // no second start

    // The user closed it by hand meanwhile: gone for the next run, yet kept in the file.
    rig.state->close_by_hand("AB1");
    Browsers third;
    Rig::quick(third);
    // close_by_hand takes AB1 out of the fake's open targets, so the tab cannot be reattached. The
    // file entry is left in place.
    EXPECT_EQ(open_tab(rig.profile, "d_one", third, false).error(), "tab_closed");
    EXPECT_EQ(load_tab_entries(rig.profile), (TabEntries{{"d_one", "AB1"}}));
    EXPECT_EQ(open_tab(rig.profile, "d_unknown", third, false).error(), "tab_closed");
}

TEST(Tabs, WithoutFreshNothingIsStarted)
{
    Rig rig;
    Browsers browsers;
    Rig::quick(browsers);
    // Without fresh, nothing is started and not even the profile folder is created.
    EXPECT_EQ(open_tab(rig.profile, "d_one", browsers, false).error(), "tab_closed");
    EXPECT_TRUE(rig.started_args().empty());
    EXPECT_FALSE(std::filesystem::exists(rig.profile));
}

TEST(Tabs, FourTabsAtMostButTabsClosedByHandDoNotCount)
{
    Rig rig;
    Browsers browsers;
    Rig::quick(browsers);
    for (const char* session : {"d_1", "d_2", "d_3", "d_4"})
        ASSERT_TRUE(open_tab(rig.profile, session, browsers, true)) << session;
    // The file now claims d_5 owns FF, a target the fake never made. d_5 is refused while four
    // live tabs fill the limit.
    qm::test::write_file(rig.profile / "quillomere-tabs.json",
                         R"({"d_1":"AB1","d_2":"AB2","d_3":"AB3","d_4":"AB4","d_5":"FF"})");
    EXPECT_EQ(open_tab(rig.profile, "d_5", browsers, true).error(), "too_many_tabs");
    // A known session still gets its tab while the limit is reached.
    EXPECT_TRUE(open_tab(rig.profile, "d_2", browsers, true));

    // With AB3 closed by hand only three tabs are live, so d_5 gets a new target, AB5 from the
    // fake's counter. The file is rewritten without d_3, and d_5's stale FF is replaced.
    rig.state->close_by_hand("AB3");
    auto fifth = open_tab(rig.profile, "d_5", browsers, true);
    ASSERT_TRUE(fifth) << fifth.error();
    EXPECT_EQ(fifth->tab.target_id, "AB5");
    EXPECT_EQ(load_tab_entries(rig.profile),
              (TabEntries{{"d_1", "AB1"}, {"d_2", "AB2"}, {"d_4", "AB4"}, {"d_5", "AB5"}}));
    EXPECT_EQ(browsers.link->tabs.size(), 4u);
}

TEST(Tabs, AStaleEndpointFileOfAnotherProgramIsReplacedByOneStart)
{
    Rig rig;
    // Something accepts connections on the port the file names, but speaks no websocket.
    SilentPort silent;
    std::filesystem::create_directories(rig.profile);
    qm::test::write_file(rig.profile / "DevToolsActivePort",
                         std::to_string(silent.port()) + "\n/devtools/browser/stale\n");
    Browsers browsers;
    Rig::quick(browsers);
    // The stale endpoint's handshake never completes. After 300ms it is given up, the browser is
    // started once, and the connection lands on the fake's port.
    browsers.link_limits.connect_wait = 300ms;
    auto opened = open_tab(rig.profile, "d_one", browsers, true);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(rig.started_args().size(), 5u);
    EXPECT_EQ(opened->connection->port(), rig.fake.port());
}

TEST(Tabs, ADeadLinkIsDroppedAndTheNextCommandConnectsAgain)
{
    Rig rig;
    Browsers browsers;
    Rig::quick(browsers);
    ASSERT_TRUE(open_tab(rig.profile, "d_one", browsers, true));
    auto first = browsers.link->connection;
    // The connection is ended from the fake's side. eventually waits until the link sees it is
    // dead.
    rig.fake.drop_client();
    ASSERT_TRUE(qm::test::eventually([&] { return !first->alive(); }));
    // Without fresh, the dead link is replaced by a new connection to the same running browser,
    // and the tab AB1 comes back.
    auto again = open_tab(rig.profile, "d_one", browsers, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->connection, first);
    EXPECT_EQ(again->tab.target_id, "AB1");
}

TEST(BrowserCommands, LookActFrontCloseOverTheFake)
{
    Rig rig;
    Browsers browsers;
    Rig::quick(browsers);
    // The session id is checked first, so an invalid id fails even with fresh set.
    EXPECT_EQ(desktop_browser_look(browsers, "x_bad", true, quick_waits).error(), "bad_session");
    EXPECT_EQ(desktop_browser_look(browsers, "d_one", false, quick_waits).error(), "tab_closed");
    auto look = desktop_browser_look(browsers, "d_one", true, quick_waits);
    ASSERT_TRUE(look) << look.error();
    EXPECT_EQ((*look)["url"], "about:blank");

    // go: the browser's own DevTools port is never opened.
    Act go;
    go.kind = ActKind::go;
    // This targets the fake's own port, the DevTools port of the running browser, and is refused
    // before anything is sent.
    go.url = "http://127.0.0.1:" + std::to_string(rig.fake.port()) + "/json/list";
    EXPECT_EQ(desktop_browser_act(browsers, "d_one", go, quick_waits),
              qm::CommandResult(Json{{"ok", false}, {"error", "not_openable"}}));
    Act key;
    key.kind = ActKind::key;
    // Key names are case-sensitive: "enter" is refused, "Enter" is accepted.
    key.key = "enter";
    EXPECT_EQ(desktop_browser_act(browsers, "d_one", key, quick_waits),
              qm::CommandResult(Json{{"ok", false}, {"error", "not_a_key"}}));
    key.key = "Enter";
    // The key sends a keyDown carrying the text "\r", then a keyUp without text, as the two frames
    // after before.
    const std::size_t before = rig.fake.frames().size();
    EXPECT_EQ(desktop_browser_act(browsers, "d_one", key, quick_waits), qm::CommandResult(Json{{"ok", true}}));
    const auto requests = rig.fake.requests();
    EXPECT_EQ(
        qm::json::write_compact(requests[before]["params"]),
        R"({"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"text":"\r"})");
    EXPECT_EQ(qm::json::write_compact(requests[before + 1]["params"]),
              R"({"type":"keyUp","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13})");
    Act click;
    click.kind = ActKind::click;
    click.i = 3;  // the fake's agent answers "ok", not a point
    // d_gone was never opened, so the act fails as tab_closed rather than starting anything.
    EXPECT_EQ(desktop_browser_act(browsers, "d_gone", click, quick_waits),
              qm::CommandResult(Json{{"ok", false}, {"error", "tab_closed"}}));
    EXPECT_EQ(desktop_browser_act(browsers, "d_one", click, quick_waits),
              qm::CommandResult(Json{{"ok", false}, {"error", "not_found"}}));

    // front: a failed window lookup skips the bounds and still activates.
    rig.state->failing = {"Browser.getWindowForTarget"};
    const std::size_t front_from = rig.fake.frames().size();
    EXPECT_EQ(desktop_browser_front(browsers, "d_one"), qm::CommandResult(Json(true)));
    EXPECT_EQ(methods_of(rig.fake, front_from),
              (std::vector<std::string>{"Browser.getWindowForTarget", "Target.activateTarget", "Page.bringToFront"}));
    rig.state->failing = {"Target.activateTarget"};
    // The failing method answers with an error whose message is its name, and front passes that
    // message back as the command's error.
    EXPECT_EQ(desktop_browser_front(browsers, "d_one").error(), "Target.activateTarget");
    rig.state->failing.clear();
    // An unknown session makes front answer false rather than an error.
    EXPECT_EQ(desktop_browser_front(browsers, "d_gone"), qm::CommandResult(Json(false)));

    // close: twice, both null; the second reaches no tab and only forgets.
    EXPECT_EQ(desktop_browser_close(browsers, "d_one"), qm::CommandResult(Json(nullptr)));
    // The first close removes the tab and its file entry. The second finds no tab and still
    // answers null.
    EXPECT_EQ(desktop_browser_close(browsers, "d_one"), qm::CommandResult(Json(nullptr)));
    EXPECT_TRUE(load_tab_entries(rig.profile).empty());
    EXPECT_EQ(desktop_browser_act(browsers, "d_one", key, quick_waits),
              qm::CommandResult(Json{{"ok", false}, {"error", "tab_closed"}}));

    // Each command adds one debug line, in call order, whether it succeeded or failed. That is why
    // "browser front" appears three times.
    EXPECT_EQ(
        rig.debug_lines(),
        (std::vector<std::string>{"browser look failed", "browser look ok", "browser act go: not_openable",
                                  "browser act key: not_a_key", "browser act key: ok", "browser act click: tab_closed",
                                  "browser act click: not_found", "browser front", "browser front", "browser front",
                                  "browser close", "browser close", "browser act key: tab_closed"}));
}
