#include "shell/system_commands.h"

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "prefs/prefs.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"
#include "updates/updates.h"

namespace qm {
namespace {

// The host name as the kernel holds it, read apart from the code under test.
std::string host_name()
{
    std::string name = test::read_file("/proc/sys/kernel/hostname");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

struct Commands : ::testing::Test {
    test::TempHome home;
    test::ScopedEnv log{"QM_DESKTOP_DEBUG", (home.home() / "debug.log").string()};
    test::ScopedEnv browser{"QM_BROWSER", std::nullopt};
    test::ScopedEnv path{"PATH", home.home().string()};
    test::ScopedEnv computer{"COMPUTERNAME", std::nullopt};
    ScriptedDesktop app;

    std::string debug_log() const
    {
        const auto file = home.home() / "debug.log";
        return std::filesystem::exists(file) ? test::read_file(file) : std::string();
    }
    void make_tray()
    {
        TrayOptions options;
        options.id = "main";
        options.menu = tray_menu_items();
        ASSERT_TRUE(app.create_tray(std::move(options)));
    }
};

TEST_F(Commands, InfoAnswersItsMembersInOrder)
{
    Keys keys{ShortcutStatus::taken};
    updates::Updates updates;
    app.autostart = true;
    const auto result = desktop_info(app, keys, updates);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->dump(),
              R"({"os":"linux","version":"0.3.0","login":true,"shortcut":"taken",)"
              R"("update":{"state":"idle"},"browser":null,"computer":)"
                  + Json(host_name()).dump() + "}");

    // A browser named by QM_BROWSER, the computer's name trimmed, and a login state that cannot
    // be read (false).
    test::write_file(home.home() / "chromium", "");
    test::ScopedEnv named("QM_BROWSER", (home.home() / "chromium").string());
    test::ScopedEnv name("COMPUTERNAME", "  desk \t");
    app.fail("is_autostart_enabled");
    const auto second = desktop_info(app, keys, updates);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["login"], false);
    EXPECT_EQ((*second)["browser"], "Chromium");
    EXPECT_EQ((*second)["computer"], "desk");
}

TEST_F(Commands, ComputerNameIsCutToFortyCharacters)
{
    // Without COMPUTERNAME, the host name the kernel holds.
    ASSERT_FALSE(host_name().empty());
    EXPECT_EQ(read_computer_name(), host_name());

    test::ScopedEnv name("COMPUTERNAME", " " + std::string(39, 'a') + "\xc3\xa9z ");
    EXPECT_EQ(read_computer_name(), std::string(39, 'a') + "\xc3\xa9");
    test::ScopedEnv bad("COMPUTERNAME", "ab\xff");
    EXPECT_EQ(read_computer_name(), "");
}

TEST_F(Commands, NoteCutsTitleAndBody)
{
    std::string title;
    for (int i = 0; i < 200; ++i)
        title += "\xc3\xa9";  // two bytes, one character
    ASSERT_EQ(desktop_note(app, title, std::string(300, 'b')), nullptr);
    ASSERT_EQ(app.notifications.size(), 1u);
    EXPECT_EQ(app.notifications[0].first, title.substr(0, 160));
    EXPECT_EQ(app.notifications[0].second, std::string(240, 'b'));

    app.fail("notify", "no notification server");
    EXPECT_EQ(desktop_note(app, "t", "b"), command_failure("no notification server"));
    EXPECT_EQ(debug_log(), "note\nnote\n");
}

TEST_F(Commands, TrayPictureLimitAndDebugCopy)
{
    make_tray();
    const Bytes largest(tray_picture_limit, 7);
    EXPECT_EQ(desktop_tray(app, largest, std::string(100, 't')), nullptr);
    EXPECT_EQ(app.tray->icon.bytes, largest);
    EXPECT_EQ(app.tray->tooltip, std::string(64, 't'));

    const Bytes too_big(tray_picture_limit + 1, 9);
    EXPECT_EQ(desktop_tray(app, too_big, "tip"), command_failure("too_big"));
    EXPECT_EQ(app.tray->icon.bytes, largest);
    // The debug line and the copy come first, also for a picture that is refused.
    EXPECT_EQ(debug_log(), "tray 262144 bytes\ntray 262145 bytes\n");
    EXPECT_EQ(test::read_file(home.home() / "debug.log.tray.png").size(), too_big.size());
}

TEST_F(Commands, TrayFailuresPassThrough)
{
    EXPECT_FALSE(desktop_tray(app, Bytes{1, 2, 3}, "tip"));  // no icon "main"
    make_tray();
    app.fail("set_tray_icon", "the picture is not a PNG image");
    EXPECT_EQ(desktop_tray(app, Bytes{1, 2, 3}, "tip"), command_failure("the picture is not a PNG image"));
}

TEST_F(Commands, WordsRelabelOnlyNonBlankLabels)
{
    make_tray();
    ASSERT_EQ(desktop_words(app, Items{}, "Abrir " + std::string(50, 'q'), "   ", ""), nullptr);
    EXPECT_EQ(app.tray_labels["open"], "Abrir " + std::string(34, 'q'));
    EXPECT_EQ(app.tray_labels["today"], "Today");
    EXPECT_EQ(app.tray_labels["quit"], "Quit Quillomere");

    // A failure stops at that item; the later ones stay unchanged.
    app.fail("set_tray_menu_label", "menu gone");
    EXPECT_EQ(desktop_words(app, Items{}, "A", "B", "C"), command_failure("menu gone"));
    EXPECT_EQ(app.tray_labels["quit"], "Quit Quillomere");
    EXPECT_EQ(debug_log(), "words Abrir " + std::string(50, 'q') + "|   |\nwords A|B|C\n");
}

TEST_F(Commands, SetLoginChangesOnlyWhatDiffersAndReadsBack)
{
    app.autostart = true;
    EXPECT_EQ(desktop_set_login(app, true), true);
    EXPECT_EQ(std::ranges::count(app.journal(), std::string("enable_autostart")), 0);

    EXPECT_EQ(desktop_set_login(app, false), false);
    EXPECT_FALSE(app.autostart);

    app.fail("enable_autostart", "read-only folder");
    EXPECT_EQ(desktop_set_login(app, true), command_failure("read-only folder"));
    EXPECT_EQ(debug_log(), "login true\nlogin false\n");

    // A state that cannot be read counts as the opposite, so the change is made, and the answer
    // is the request.
    app.fail_never("enable_autostart");
    app.fail("is_autostart_enabled");
    EXPECT_EQ(desktop_set_login(app, true), true);
    EXPECT_TRUE(app.autostart);
}

TEST_F(Commands, FirstRunTurnsLoginOnOnce)
{
    const auto folder = *platform::resolve_app_config_dir();
    EXPECT_TRUE(apply_first_run(app, folder).shortcut);
    EXPECT_TRUE(app.autostart);
    EXPECT_TRUE(prefs::load_prefs(folder).started);

    // The user turned it off: the next start leaves it off.
    app.autostart = false;
    apply_first_run(app, folder);
    EXPECT_FALSE(app.autostart);

    // A failure to turn it on is logged and the run still counts.
    std::filesystem::remove(folder / "prefs.json");
    app.fail("enable_autostart", "no autostart folder");
    apply_first_run(app, folder);
    EXPECT_TRUE(prefs::load_prefs(folder).started);
    EXPECT_EQ(debug_log(), "login not set: no autostart folder\n");
}

}  // namespace
}  // namespace qm
