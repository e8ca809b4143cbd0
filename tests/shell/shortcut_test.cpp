/*
 * Tests desktop_set_shortcut, which registers or drops the Alt+Space global shortcut on a scripted
 * desktop. It keeps the resulting status in Keys, saves the on or off wish to the preferences, and
 * logs each result. It also tests on_global_shortcut, which decides whether a key event toggles.
 * The fixture gives every test a temporary home with the debug log inside it.
 */
#include "shell/shortcut.h"

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "prefs/prefs.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

struct ShortcutFixture : ::testing::Test {
    test::TempHome home;
    test::ScopedEnv log{"QM_DESKTOP_DEBUG", (home.home() / "debug.log").string()};
    ScriptedDesktop app;
    // The shortcut status starts off, as before any preference was applied.
    Keys keys{ShortcutStatus::off};

    std::filesystem::path prefs_folder() const { return *platform::resolve_app_config_dir(); }
    ShortcutStatus stored()
    {
        // Reads the status through Keys::with and returns a copy of it.
        return keys.with([](ShortcutStatus& s) { return s; });
    }
    int registrations() const
    {
        int n = 0;
        for (const auto& line : app.journal())
            n += line == "register_shortcut Alt+Space";
        return n;
    }
};

TEST_F(ShortcutFixture, OnTwiceRegistersOnceAndOffDrops)
{
    EXPECT_EQ(desktop_set_shortcut(app, keys, true), ShortcutStatus::on);
    EXPECT_EQ(desktop_set_shortcut(app, keys, true), ShortcutStatus::on);
    // A second "on" while already registered makes no second registration.
    EXPECT_EQ(registrations(), 1);
    EXPECT_TRUE(app.is_shortcut_registered("Alt+Space"));
    EXPECT_EQ(stored(), ShortcutStatus::on);

    EXPECT_EQ(desktop_set_shortcut(app, keys, false), ShortcutStatus::off);
    EXPECT_FALSE(app.is_shortcut_registered("Alt+Space"));
    EXPECT_EQ(stored(), ShortcutStatus::off);
    // Turning the shortcut off is also saved, so the stored preference reads false.
    EXPECT_FALSE(prefs::load_prefs(prefs_folder()).shortcut);
    // Dropping what is not registered is still "off".
    EXPECT_EQ(desktop_set_shortcut(app, keys, false), ShortcutStatus::off);

    const std::string log = test::read_file(home.home() / "debug.log");
    // Each call logs its resulting status, capitalised, including the repeated ones.
    EXPECT_EQ(log, "shortcut On\nshortcut On\nshortcut Off\nshortcut Off\n");
}

TEST_F(ShortcutFixture, TakenKeepsTheWishInThePreferences)
{
    // Saved preferences with the shortcut wish off and the second field true, so the test can show
    // that only the shortcut field changes.
    ASSERT_TRUE(prefs::save_prefs(prefs_folder(), {false, true, false}));
    app.fail("register_shortcut", "Alt+Space is held by another program");
    EXPECT_EQ(desktop_set_shortcut(app, keys, true), ShortcutStatus::taken);
    EXPECT_EQ(stored(), ShortcutStatus::taken);
    // A taken key still saves the wish as on, and leaves the other preference fields as they were.
    EXPECT_EQ(prefs::load_prefs(prefs_folder()), (prefs::Prefs{true, true, false}));
    EXPECT_EQ(test::read_file(home.home() / "debug.log"),
              "shortcut taken: Alt+Space is held by another program\nshortcut Taken\n");
    EXPECT_EQ(to_string(ShortcutStatus::taken), "taken");
}

TEST(GlobalShortcut, PressesOfAnyButTheStopKeyToggle)
{
    int toggles = 0;
    const auto toggle = [&] { ++toggles; };
    on_global_shortcut("Alt+Space", ShortcutState::released, toggle);
    EXPECT_EQ(toggles, 0);
    // This key, even when pressed, never toggles; releasing Alt+Space does not toggle either.
    on_global_shortcut("Ctrl+Alt+Shift+S", ShortcutState::pressed, toggle);
    EXPECT_EQ(toggles, 0);
    on_global_shortcut("Alt+Space", ShortcutState::pressed, toggle);
    on_global_shortcut("Alt+Space", ShortcutState::pressed, toggle);
    // Each press of Alt+Space toggles once, with no de-duplication of repeats.
    EXPECT_EQ(toggles, 2);
}

}  // namespace
}  // namespace qm
