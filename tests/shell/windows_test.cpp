/*
 * Exercises the main and companion ("menubar") windows on a ScriptedDesktop: how they are built,
 * how tray toggles show and hide the companion, where it is placed, which navigations each window
 * allows, and the debug line written on page loads. ManagedStates carries the time of the
 * companion's last focus loss from the focus-lost handler to toggle_companion_window, so a tray
 * click that first blurs the companion does not reopen it. Tests compare the desktop's journal of
 * calls, so SetUp clears it after making both windows.
 */
#include "shell/windows.h"

#include <gtest/gtest.h>

#include "core/url.h"
#include "shell/managed_states.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Journal = std::vector<std::string>;

// Appends path to the app's origin text; with no path it is the bare origin.
std::string app(std::string_view path = "")
{
    return url::app_origin_text() + std::string(path);
}

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A 1920 by 1080 monitor at scale 1.0 whose second rectangle is 40 rows shorter; the
        // expected positions below keep the companion inside the full 1080 rows.
        m_desktop.monitor = Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};
        ASSERT_TRUE(ensure_main_window(m_desktop, true));
        ASSERT_TRUE(ensure_companion_window(m_desktop, m_states));
        // Every journal a test compares then starts empty, without the calls that built the
        // windows.
        m_desktop.clear_journal();
    }
    bool companion_visible() { return m_desktop.window(companion_window_label)->visible; }
    // Stores a time point ago before now in the shared state, under its lock, as if the companion
    // had lost focus that long ago.
    void set_blurred_ago(std::chrono::milliseconds ago)
    {
        *m_states.blurred.lock() = std::chrono::steady_clock::now() - ago;
    }
    // True when no focus loss is waiting to be matched by a toggle.
    bool blurred_empty() { return !m_states.blurred.lock()->has_value(); }

    ScriptedDesktop m_desktop;
    ManagedStates m_states;
};

TEST_F(WindowsTest, WindowsAreBuiltAsTheTableSays)
{
    const auto& main = m_desktop.window("main")->options;
    EXPECT_EQ(main.url, url::parse_app_url().href());
    EXPECT_EQ(main.title, "Quillomere");
    EXPECT_EQ(main.inner_size.width, 1280);
    EXPECT_EQ(main.inner_size.height, 820);
    ASSERT_TRUE(main.min_inner_size);
    EXPECT_EQ(main.min_inner_size->width, 900);
    EXPECT_EQ(main.min_inner_size->height, 600);
    EXPECT_TRUE(main.decorations && main.resizable && !main.always_on_top && !main.skip_taskbar);
    // Only the main window gets a page-load handler; the companion's stays empty, which is why
    // only main loads reach the debug log.
    EXPECT_TRUE(main.on_page_load);

    const auto& companion = m_desktop.window("menubar")->options;
    EXPECT_EQ(companion.url, app("/menubar"));
    EXPECT_EQ(companion.inner_size.width, 360);
    EXPECT_EQ(companion.inner_size.height, 520);
    EXPECT_FALSE(companion.visible);
    EXPECT_FALSE(companion.min_inner_size);
    EXPECT_TRUE(!companion.decorations && !companion.resizable && companion.always_on_top && companion.skip_taskbar
                && companion.shadow);
    EXPECT_FALSE(companion.on_page_load);
}

TEST_F(WindowsTest, EnsuringAnExistingWindowLeavesItAsItIs)
{
    // Passing false for a window that already exists neither hides it nor makes any desktop call.
    ASSERT_TRUE(ensure_main_window(m_desktop, false));
    EXPECT_TRUE(m_desktop.window("main")->visible);
    EXPECT_TRUE(m_desktop.journal().empty());
}

TEST_F(WindowsTest, TrayClicksOpenCloseAndReopenTheCompanion)
{
    m_desktop.tray_rect = PhysicalRect{1800, 1050, 24, 24};
    toggle_companion_window(m_desktop, m_states);
    EXPECT_TRUE(companion_visible());
    // The window is shown before it is measured and placed, and focused last; 1560, 560 is the
    // tray's right edge 1824 pulled back to 1920 − 360 and its top 1050 pulled back to 1080 − 520.
    EXPECT_EQ(m_desktop.journal(),
              (Journal{"is_window_visible menubar", "show_window menubar", "window_outer_rect menubar",
                       "window_monitor menubar", "set_window_position menubar 1560 560", "focus_window menubar"}));

    // The second click first takes the focus away; its own toggle then arrives at once.
    m_desktop.window_event("menubar", WindowEvent::focus_lost);
    // Losing focus hides the visible companion and records when that happened.
    EXPECT_FALSE(companion_visible());
    EXPECT_FALSE(blurred_empty());
    // This toggle falls inside the grace period, so it only clears the record and leaves the
    // companion hidden.
    toggle_companion_window(m_desktop, m_states);
    EXPECT_FALSE(companion_visible());
    EXPECT_TRUE(blurred_empty());

    toggle_companion_window(m_desktop, m_states);
    EXPECT_TRUE(companion_visible());
    toggle_companion_window(m_desktop, m_states);  // visible: a toggle hides it
    EXPECT_FALSE(companion_visible());
}

TEST_F(WindowsTest, TheBlurGraceIsFiveHundredMilliseconds)
{
    // 490 ms is inside the 500 ms grace, so the toggle is swallowed; 501 ms is past it, so the
    // toggle shows the window. Either way the record is used up.
    set_blurred_ago(490ms);
    toggle_companion_window(m_desktop, m_states);
    EXPECT_FALSE(companion_visible());
    EXPECT_TRUE(blurred_empty());

    set_blurred_ago(501ms);
    toggle_companion_window(m_desktop, m_states);
    EXPECT_TRUE(companion_visible());
    EXPECT_TRUE(blurred_empty());
}

TEST_F(WindowsTest, FocusLossOfAHiddenOrUnaskableCompanionRecordsNothing)
{
    // The companion starts hidden, so losing focus records nothing.
    m_desktop.window_event("menubar", WindowEvent::focus_lost);
    EXPECT_TRUE(blurred_empty());
    m_desktop.window("menubar")->visible = true;
    // With visibility unreadable nothing is recorded, though the window is still hidden.
    m_desktop.fail("is_window_visible");
    m_desktop.window_event("menubar", WindowEvent::focus_lost);
    EXPECT_TRUE(blurred_empty());
    EXPECT_FALSE(companion_visible()) << "hidden all the same";
}

TEST_F(WindowsTest, ACompanionClosedByTheSystemIsMadeAgainByTheNextToggle)
{
    // The system may close the companion outright; the next toggle must make it again.
    EXPECT_EQ(m_desktop.window_event("menubar", WindowEvent::close_requested), CloseAction::proceed);
    EXPECT_FALSE(m_desktop.has_window("menubar"));
    toggle_companion_window(m_desktop, m_states);
    ASSERT_TRUE(m_desktop.has_window("menubar"));
    EXPECT_TRUE(companion_visible());
}

TEST_F(WindowsTest, ClosingTheMainWindowHidesItAndShowBringsItBackUnchanged)
{
    m_desktop.load_page("main", app("/chat/7"));
    // Closing main is prevented and turned into a hide, so its page stays loaded.
    EXPECT_EQ(m_desktop.window_event("main", WindowEvent::close_requested), CloseAction::prevent);
    ASSERT_TRUE(m_desktop.has_window("main"));
    EXPECT_FALSE(m_desktop.window("main")->visible);
    m_desktop.clear_journal();
    show_main_window(m_desktop);
    // Without an address, show_main_window does not navigate; it unminimizes, shows and focuses,
    // in that order.
    EXPECT_EQ(m_desktop.journal(), (Journal{"unminimize_window main", "show_window main", "focus_window main"}));
    EXPECT_EQ(m_desktop.window("main")->url, app("/chat/7"));
}

TEST_F(WindowsTest, ShowMainWindowGoesOnPastFailedSteps)
{
    ASSERT_TRUE(m_desktop.destroy_window("main"));
    // Both failing steps are passed over; the window is still made again, shown and focused.
    m_desktop.fail("navigate_window");
    m_desktop.fail("unminimize_window");
    show_main_window(m_desktop, app("/x"));
    ASSERT_TRUE(m_desktop.has_window("main")) << "made again";
    EXPECT_TRUE(m_desktop.window("main")->visible);
    EXPECT_TRUE(m_desktop.window("main")->focused);
}

struct PlaceCase {
    const char* what;
    std::optional<PhysicalRect> tray;
    std::optional<Monitor> monitor;
    std::optional<std::pair<int, int>> expect;
};

TEST_F(WindowsTest, TheCompanionIsPlacedBesideTheTrayInsideItsMonitor)
{
    // The cases show x starting at the tray's right edge and y at the tray's top, then kept inside
    // the monitor for a 360 by 520 companion: 1914 pulls back to 1560, 1056 to 560, and 1024 is
    // raised to the right monitor's edge 1920. With no monitor the raw 5024, 5000 stands; with no
    // tray the window takes the monitor's bottom-right corner; with neither it is not moved.
    const Monitor wide{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0};
    const Monitor right{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, 1.0};
    const PlaceCase cases[] = {
        {"top-left tray", PhysicalRect{100, 0, 24, 24}, wide, std::pair{124, 0}},
        {"bottom-right tray: pushed back left and up", PhysicalRect{1890, 1056, 24, 24}, wide, std::pair{1560, 560}},
        {"tray left of the monitor: raised to its left edge", PhysicalRect{1000, 10, 24, 24}, right,
         std::pair{1920, 10}},
        {"no monitor: as it comes", PhysicalRect{5000, 5000, 24, 24}, std::nullopt, std::pair{5024, 5000}},
        {"tray unknown: bottom-right corner", std::nullopt, right, std::pair{1920 + 1280 - 360, 1024 - 520}},
        {"tray and monitor unknown: not moved", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const PlaceCase& c : cases) {
        m_desktop.tray_rect = c.tray;
        m_desktop.monitor = c.monitor;
        // Reset so a case that leaves the window unmoved cannot pass on the previous case's
        // position.
        m_desktop.window("menubar")->position.reset();
        position_companion_window(m_desktop);
        const auto& position = m_desktop.window("menubar")->position;
        if (!c.expect) {
            EXPECT_FALSE(position) << c.what;
            continue;
        }
        ASSERT_TRUE(position) << c.what;
        EXPECT_EQ(std::pair(position->x, position->y), *c.expect) << c.what;
    }
}

TEST_F(WindowsTest, AFrameCountsInTheOuterSize)
{
    // The frame makes the outer size 370 by 550, so the bottom-right corner is 1550, 530 instead
    // of 1560, 560.
    m_desktop.frame_width = 10;
    m_desktop.frame_height = 30;
    m_desktop.tray_rect.reset();
    position_companion_window(m_desktop);
    EXPECT_EQ(m_desktop.window("menubar")->position->x, 1920 - 370);
    EXPECT_EQ(m_desktop.window("menubar")->position->y, 1080 - 550);
}

struct NavCase {
    const char* label;
    std::string target;
    bool allowed;
    std::vector<std::string> opened;  // handed to the system's handler
};

TEST_F(WindowsTest, WindowsStayOnTheOriginAndOutsideLinksGoToTheSystem)
{
    // Same-origin addresses load in place; https, mailto, tel and this http address are refused
    // and handed to the system, while file, javascript, about and ftp are refused and handed
    // nowhere.
    const NavCase cases[] = {
        {"main", app("/chat?x=1#f"), true, {}},
        {"main", "https://other.example/page", false, {"https://other.example/page"}},
        {"main", "mailto:someone@example.com", false, {"mailto:someone@example.com"}},
        {"main", "tel:+123", false, {"tel:+123"}},
        {"main", "file:///etc/passwd", false, {}},
        {"main", "javascript:alert(1)", false, {}},
        {"main", "about:blank", false, {}},
        {"main", "http://127.0.0.1:47832/", false, {"http://127.0.0.1:47832/"}},
        {"menubar", app("/menubar?day=1"), true, {}},
        {"menubar", "https://other.example/", false, {"https://other.example/"}},
        {"menubar", "ftp://files.example/", false, {}},
    };
    for (const NavCase& c : cases) {
        // A fresh desktop per case keeps opened_urls to that case alone.
        ScriptedDesktop desktop;
        ASSERT_TRUE(ensure_main_window(desktop, true));
        ASSERT_TRUE(ensure_companion_window(desktop, m_states));
        EXPECT_EQ(desktop.navigate_by_page(c.label, c.target), c.allowed) << c.label << " " << c.target;
        EXPECT_EQ(desktop.opened_urls(), c.opened) << c.label << " " << c.target;
    }
}

TEST_F(WindowsTest, CompanionOpensOtherPagesOfTheOriginInTheMainWindow)
{
    m_desktop.window("main")->visible = false;
    m_desktop.window("main")->minimized = true;
    // "/menubar/" with its trailing slash counts as another page, not the companion's own.
    for (std::string path : {"/chat/1", "/menubar/", "/"}) {
        std::string before = m_desktop.window("menubar")->url;
        // The companion refuses the load and keeps its page; the main window takes the address and
        // is brought forward from hidden and minimized.
        EXPECT_FALSE(m_desktop.navigate_by_page("menubar", app(path))) << path;
        EXPECT_EQ(m_desktop.window("menubar")->url, before) << path;
        EXPECT_EQ(m_desktop.window("main")->url, app(path)) << path;
        EXPECT_TRUE(m_desktop.window("main")->visible && !m_desktop.window("main")->minimized
                    && m_desktop.window("main")->focused);
    }
    EXPECT_TRUE(m_desktop.opened_urls().empty());
}

TEST_F(WindowsTest, NewWindowsAreNeverMade)
{
    // A same-origin request neither opens externally nor moves the main window; outside requests
    // go to the system's handler.
    m_desktop.request_new_window("main", app("/chat/2"));
    m_desktop.request_new_window("main", "mailto:a@example.com");
    m_desktop.request_new_window("menubar", "https://docs.example/");
    EXPECT_EQ(m_desktop.opened_urls(), (std::vector<std::string>{"mailto:a@example.com", "https://docs.example/"}));
    EXPECT_EQ(m_desktop.window("main")->url, url::parse_app_url().href());
    // No request, of either kind, leads to a window being created.
    for (const auto& entry : m_desktop.journal())
        EXPECT_NE(entry.rfind("create_window", 0), 0u) << entry;
}

TEST(PageLoadLine, NamesTheQueryParametersButNeverTheirValues)
{
    // Each name is decoded (+ as space, percent escapes) and quoted with backslash escapes; empty
    // pieces between & are dropped, an empty name before = is kept, a name without = counts, and a
    // ? after # belongs to the fragment. Values never appear.
    const std::pair<std::string, std::string> cases[] = {
        {"/chat?tab=1&q=abc", R"(page /chat ["tab", "q"])"},
        {"/chat", "page /chat []"},
        {"/", "page / []"},
        {"/a?&&x&x=2&=v", R"(page /a ["x", "x", ""])"},
        {"/a?a+b=1&c%3Dd=2", R"(page /a ["a b", "c=d"])"},
        {"/a?q%22%5C%0A=secret", R"(page /a ["q\"\\\n"])"},
        {"/a#frag?not=query", "page /a []"},
    };
    for (const auto& [path, line] : cases)
        EXPECT_EQ(page_load_line(app(path)), line) << path;
}

TEST(PageLoadLine, EveryLoadEventOfTheMainWindowWritesIt)
{
    test::TempDir dir;
    test::ScopedEnv log("QM_DESKTOP_DEBUG", (dir.path() / "debug.log").string());
    ScriptedDesktop desktop;
    ManagedStates states;
    ASSERT_TRUE(ensure_main_window(desktop, true));
    ASSERT_TRUE(ensure_companion_window(desktop, states));
    desktop.load_page("main", app("/chat?tab=1&q=abc"));
    desktop.load_page("menubar", app("/menubar?tab=1"));
    // Both lines come from the one main-window load, one per load event; the companion's load and
    // the creation of the windows write nothing.
    EXPECT_EQ(test::read_file(dir.path() / "debug.log"), "page /chat [\"tab\", \"q\"]\npage /chat [\"tab\", \"q\"]\n");
}

}  // namespace
}  // namespace qm
