/*
 * Tests the general desktop commands as a page reaches them. Each command is invoked from the
 * "main" window of a scripted desktop, whose command handler forwards to a Dispatcher. The tests
 * then check the reply's kind and value, the journal of window operations the desktop recorded,
 * and the window state left behind. The fixture makes the main window and the companion
 * ("menubar") window on a 1920x1080 monitor, then clears the journal, so each test's journal holds
 * only what its own commands did. resolve_app_path and shortcut formatting via shortest_decimal
 * are also checked directly.
 */
#include "shell/general_commands.h"

#include <gtest/gtest.h>

#include "core/task_pool.h"
#include "core/url.h"
#include "shell/dispatcher.h"
#include "shell/managed_states.h"
#include "shell/windows.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using Journal = std::vector<std::string>;

// Builds an expected absolute address by appending the path to the app origin text; with the
// default empty path the result is the origin itself.
std::string app(std::string_view path = "")
{
    return url::app_origin_text() + std::string(path);
}

// The general commands as a page reaches them: through the dispatcher's table.
class GeneralCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The work area equals the full 1920x1080 screen at scale 1.0, so the companion's
        // placement comes out in plain pixel numbers that tests can compare.
        m_desktop.monitor = Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0};
        // Sends every command the scripted desktop receives to the dispatcher's table, the same
        // route a page's call takes; the lambda captures this.
        m_desktop.set_command_dispatcher([this](Call& call) { return m_dispatcher.dispatch_command(call); });
        ASSERT_TRUE(ensure_main_window(m_desktop, false));
        ASSERT_TRUE(ensure_companion_window(m_desktop, m_states));
        // Window creation by the two ensure calls would otherwise appear at the head of every
        // journal the tests compare.
        m_desktop.clear_journal();
    }
    ReplyOutcome call(std::string command, std::string_view args = "{}")
    {
        // Sends the command as the "main" window and blocks on wait() for the outcome; args are
        // parsed as JSON, and an empty object is the default.
        return m_desktop.invoke("main", std::move(command), Json::parse(args)).wait();
    }

    ScriptedDesktop m_desktop;
    ManagedStates m_states;
    TaskPool m_pool;
    // Declared after the desktop, states and pool because it is constructed from them, and members
    // are built in declaration order.
    Dispatcher m_dispatcher{m_desktop, m_states, m_pool};
};

TEST_F(GeneralCommandsTest, OsIsThisPlatformsWord)
{
    ReplyOutcome outcome = call("desktop_os");
    EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::resolved_json);
    EXPECT_EQ(outcome.value, "linux");
}

TEST_F(GeneralCommandsTest, FitKeepsTheHeightBetween160And720AndNeverShows)
{
    // Each case pairs the argument with the resize it must cause. 100 is raised to 160 and 900 is
    // lowered to 720, while 400.5 and 300 lie inside the range and pass through unrounded; the
    // width stays 360 in every case.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"height":100})", "set_window_inner_size menubar 360 160"},
        {R"({"height":900})", "set_window_inner_size menubar 360 720"},
        {R"({"height":400.5})", "set_window_inner_size menubar 360 400.5"},
        {R"({"height":300})", "set_window_inner_size menubar 360 300"},
    };
    for (const auto& [args, resized] : cases) {
        m_desktop.clear_journal();
        EXPECT_EQ(call("desktop_fit", args).value, nullptr);
        // Fit resizes and then only asks whether the companion is visible; because it is hidden,
        // no show or placement follows.
        EXPECT_EQ(m_desktop.journal(), (Journal{resized, "is_window_visible menubar"})) << args;
        EXPECT_FALSE(m_desktop.window("menubar")->visible);
        EXPECT_FALSE(m_desktop.window("menubar")->position) << "a hidden companion is not placed";
    }
}

TEST_F(GeneralCommandsTest, FitPlacesAVisibleCompanionAgain)
{
    m_desktop.window("menubar")->visible = true;
    // The tray icon sits at the bottom right of the screen, so placement has a tray rectangle to
    // work from.
    m_desktop.tray_rect = PhysicalRect{1890, 1056, 24, 24};
    EXPECT_EQ(call("desktop_fit", R"({"height":200})").value, nullptr);
    ASSERT_TRUE(m_desktop.window("menubar")->position);
    // With a 1080-pixel-high screen and a height of 200, the companion's top is at 880, so its
    // bottom edge meets the bottom of the screen.
    EXPECT_EQ(m_desktop.window("menubar")->position->y, 1080 - 200);
}

TEST_F(GeneralCommandsTest, FitWithAStringHeightIsRejectedAndNothingIsResized)
{
    ReplyOutcome outcome = call("desktop_fit", R"({"height":"300"})");
    EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::rejected);
    EXPECT_EQ(outcome.value,
              "invalid args `height` for command `desktop_fit`: invalid type: string, expected a number");
    // The type of height is checked before any window operation runs, so a rejected call leaves
    // the journal empty.
    EXPECT_TRUE(m_desktop.journal().empty());
}

TEST_F(GeneralCommandsTest, FitWritesTheHeightAsGiven)
{
    test::TempDir dir;
    // Points the debug log at a file in the temporary folder for as long as this scope lasts.
    test::ScopedEnv log("QM_DESKTOP_DEBUG", (dir.path() / "debug.log").string());
    call("desktop_fit", R"({"height":300})");
    call("desktop_fit", R"({"height":300.5})");
    // The logged height goes through the same shortest form as the resize: 300 is written without
    // a decimal part, and 300.5 keeps its one fraction digit.
    EXPECT_EQ(test::read_file(dir.path() / "debug.log"), "fit 300\nfit 300.5\n");
}

TEST_F(GeneralCommandsTest, FitAndHideWithoutACompanionAnswerNull)
{
    ASSERT_TRUE(m_desktop.destroy_window("menubar"));
    m_desktop.clear_journal();
    EXPECT_EQ(call("desktop_fit", R"({"height":300})").value, nullptr);
    EXPECT_EQ(call("desktop_hide").value, nullptr);
    EXPECT_TRUE(m_desktop.journal().empty());
    // With no companion window, fit and hide answer null, and neither of them creates the window.
    EXPECT_FALSE(m_desktop.has_window("menubar")) << "not made by fit or hide";
}

TEST_F(GeneralCommandsTest, HideHidesTheCompanionAndIgnoresAFailure)
{
    m_desktop.window("menubar")->visible = true;
    EXPECT_EQ(call("desktop_hide").value, nullptr);
    EXPECT_FALSE(m_desktop.window("menubar")->visible);
    // Even after hide_window is made to fail, the command still resolves with JSON rather than
    // rejecting.
    m_desktop.fail("hide_window");
    EXPECT_EQ(call("desktop_hide").kind, ReplyOutcome::Kind::resolved_json);
}

TEST_F(GeneralCommandsTest, OpenShowsTheMainWindowAtAPathOfTheOrigin)
{
    EXPECT_EQ(call("desktop_open", R"({"path":"/chat/1?x=2"})").value, nullptr);
    // The window is navigated first, then unminimized, shown and focused, in exactly that order.
    EXPECT_EQ(m_desktop.journal(),
              (Journal{"navigate_window main " + app("/chat/1?x=2"), "unminimize_window main", "show_window main",
                       "focus_window main"}));
    EXPECT_TRUE(m_desktop.window("main")->visible);
}

TEST_F(GeneralCommandsTest, OpenMakesAMissingMainWindow)
{
    ASSERT_TRUE(m_desktop.destroy_window("main"));
    EXPECT_EQ(call("desktop_open", R"({"path":"/x"})").value, nullptr);
    ASSERT_TRUE(m_desktop.has_window("main"));
    EXPECT_EQ(m_desktop.window("main")->url, app("/x"));
}

TEST_F(GeneralCommandsTest, OpenRefusesEveryPathThatLeavesTheOrigin)
{
    // Every one of these must be refused. They are: empty; not starting with a slash; 513
    // characters long; starting with two slashes or a mix of slashes and backslashes; a full URL;
    // led by a space; or holding a tab or newline after the first slash.
    const std::string paths[] = {
        "",
        "chat",
        "/" + std::string(512, 'a'),
        "//evil.example/x",
        "/\\evil.example/x",
        "/\\/evil.example",
        "\\\\evil.example",
        "https://evil.example/",
        " /chat",
        "/\t/evil.example/x",
        "/\n/evil.example/x",
    };
    for (const std::string& path : paths) {
        ReplyOutcome outcome = call("desktop_open", Json{{"path", path}}.dump());
        EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::rejected) << path;
        EXPECT_EQ(outcome.value, "not_ours") << path;
    }
    EXPECT_TRUE(m_desktop.journal().empty()) << "no window changes";
    // A path of 512 characters counting its leading slash is still accepted, so 512 is the largest
    // allowed length.
    EXPECT_TRUE(resolve_app_path("/" + std::string(511, 'a')));
}

TEST_F(GeneralCommandsTest, OpenKeepsDotSegmentsOnTheOrigin)
{
    // Dot segments, plain or percent-encoded, are resolved against the origin's root, so they
    // cannot climb above it.
    EXPECT_EQ(resolve_app_path("/../../x"), app("/x"));
    EXPECT_EQ(resolve_app_path("/%2e%2e/x"), app("/x"));
    // An @ after the slash stays part of the path and does not become a user or host part.
    EXPECT_EQ(resolve_app_path("/@evil.example"), app("/@evil.example"));
}

TEST_F(GeneralCommandsTest, QuitEndsTheProgramWithZero)
{
    EXPECT_EQ(call("desktop_quit").value, nullptr);
    // Quit answers null and asks the desktop to end with exit code 0.
    EXPECT_EQ(m_desktop.quit_code, 0);
}

TEST(ShortestDecimal, WritesNumbersWithoutExponentOrTrailingZeros)
{
    // Whole numbers are written without a fraction; 1e21 is spelled out in full, and 0.0001 keeps
    // its leading zeros.
    EXPECT_EQ(shortest_decimal(300), "300");
    EXPECT_EQ(shortest_decimal(300.5), "300.5");
    EXPECT_EQ(shortest_decimal(-0.25), "-0.25");
    EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
    EXPECT_EQ(shortest_decimal(0.0001), "0.0001");
}

}  // namespace
}  // namespace qm
