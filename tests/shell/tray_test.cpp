/*
 * Checks the tray that build_tray makes on a ScriptedDesktop, and how tray and menu events reach
 * the three TrayActions callbacks. Each callback appends its word to done, so a test can read
 * which actions ran and in what order. Failing to supply an icon must leave the desktop with no
 * tray at all.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include "tests/support/desktop/scripted_desktop.h"

namespace qm {
namespace {

struct TrayFixture : ::testing::Test {
    ScriptedDesktop app;
    std::vector<std::string> done;
    // The callbacks are show, toggle and quit, in that order; each records its word in done.
    TrayActions actions{[this] { done.push_back("show"); }, [this] { done.push_back("toggle"); },
                        [this] { done.push_back("quit"); }};
    Image icon{Image::Format::png, {0x89, 'P', 'N', 'G'}, 0, 0};
};

TEST_F(TrayFixture, BuildsIconMainWithItsMenu)
{
    ASSERT_TRUE(build_tray(app, icon, actions));
    ASSERT_TRUE(app.tray);
    EXPECT_EQ(app.tray->id, "main");
    EXPECT_EQ(app.tray->tooltip, "Quillomere");
    EXPECT_FALSE(app.tray->menu_on_left_click);
    // Four entries: open, today, a separator with empty id and label at index 2, and quit.
    ASSERT_EQ(app.tray->menu.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"open", "Open Quillomere"}, {"today", "Today"}, {"", ""}, {"quit", "Quit Quillomere"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(app.tray->menu[i].id, expected[i].first);
        EXPECT_EQ(app.tray->menu[i].label, expected[i].second);
        EXPECT_EQ(app.tray->menu[i].separator, i == 2);
    }

    app.tray->on_menu_event("open");
    app.tray->on_menu_event("today");
    // A menu id the tray does not know runs no action, so done ends with exactly three words.
    app.tray->on_menu_event("unknown");
    app.tray->on_menu_event("quit");
    EXPECT_EQ(done, (std::vector<std::string>{"show", "toggle", "quit"}));
}

TEST_F(TrayFixture, NoIconFailsTheBuild)
{
    // A missing icon fails with "no icon" before anything is made on the desktop.
    EXPECT_EQ(build_tray(app, std::nullopt, actions), std::unexpected(std::string("no icon")));
    EXPECT_FALSE(app.tray);
}

TEST_F(TrayFixture, OnlyTheReleaseOfALeftClickToggles)
{
    using K = TrayEvent::Kind;
    using B = TrayEvent::Button;
    using S = TrayEvent::ButtonState;
    // Only a click of the left button as it comes up toggles; a press, another button, a double
    // click or an enter does not.
    struct Case {
        TrayEvent event;
        bool toggles;
    } cases[] = {
        {{K::click, B::left, S::up, PhysicalRect{1, 2, 3, 4}}, true},
        {{K::click, B::left, S::down, std::nullopt}, false},
        {{K::click, B::right, S::up, std::nullopt}, false},
        {{K::click, B::middle, S::up, std::nullopt}, false},
        {{K::double_click, B::left, S::up, std::nullopt}, false},
        {{K::enter, B::left, S::up, std::nullopt}, false},
    };
    for (const auto& c : cases) {
        // Cleared per case so each case counts only its own toggle.
        done.clear();
        on_tray_icon_event(c.event, actions);
        EXPECT_EQ(done.size(), c.toggles ? 1u : 0u);
    }
}

}  // namespace
}  // namespace qm
