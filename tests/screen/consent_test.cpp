#include "screen/consent.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/paths.h"
#include "prefs/prefs.h"
#include "screen/commands.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm::screen {
namespace {

class ScreenConsentTest : public ::testing::Test {
protected:
    ScreenConsentTest() { qm::test::write_file(home.home() / "debug.log", ""); }

    // Runs the command on a worker while this thread plays the main thread.
    CommandResult allow(std::optional<std::string> lang, bool answer)
    {
        desktop.message_answers.push_back(answer);
        auto result = std::async(std::launch::async, [&] { return desktop_screen_allow(desktop, screen, lang); });
        EXPECT_TRUE(qm::test::eventually([&] {
            desktop.run_posted();
            return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        }));
        return result.get();
    }

    std::filesystem::path prefs_file() const { return *platform::resolve_app_config_dir() / "prefs.json"; }

    qm::test::TempHome home;
    qm::test::ScopedEnv debug{"QM_DESKTOP_DEBUG", (home.home() / "debug.log").string()};
    ScriptedDesktop desktop;
    Screen screen;
};

TEST_F(ScreenConsentTest, LanguageFollowsTheLastEnOrEs)
{
    ASSERT_EQ(allow(std::string("es"), false), false);
    EXPECT_EQ(desktop.message_dialogs.back().text, consent_texts("es").message);
    EXPECT_EQ(desktop.message_dialogs.back().ok_label, "Sí");
    EXPECT_EQ(desktop.message_dialogs.back().kind, MessageDialog::Kind::warning);
    ASSERT_EQ(allow(std::string("fr"), false), false);
    EXPECT_EQ(desktop.message_dialogs.back().ok_label, "Sí");
    ASSERT_EQ(allow(std::nullopt, false), false);
    EXPECT_EQ(desktop.message_dialogs.back().ok_label, "Sí");
    ASSERT_EQ(allow(std::string("en"), false), false);
    EXPECT_EQ(desktop.message_dialogs.back().ok_label, "Yes");
    // A busy call still changes the stored language.
    auto hold = screen.consent_gate.try_enter();
    EXPECT_EQ(desktop_screen_allow(desktop, screen, std::string("es")).error(), "busy");
    EXPECT_EQ(screen_language(screen), "es");
}

TEST_F(ScreenConsentTest, NoYesAndWithdrawal)
{
    EXPECT_EQ(
        desktop_screen_state(screen, std::nullopt),
        (Json{
            {"allowed", false}, {"os", "linux"}, {"version", "0.3.0"}, {"supported", screen.facilities.supported()}}));
    ASSERT_EQ(allow(std::nullopt, false), false);
    EXPECT_FALSE(std::filesystem::exists(prefs_file()));
    EXPECT_TRUE(desktop.events().empty());

    ASSERT_EQ(allow(std::nullopt, true), true);
    EXPECT_EQ(qm::test::read_file(prefs_file()), R"({"shortcut":true,"started":false,"screen":true})");
    EXPECT_EQ(desktop.events().back().payload, (Json{{"allowed", true}}));
    EXPECT_TRUE(is_screen_allowed());
    EXPECT_TRUE((*desktop_screen_state(screen, std::nullopt))["allowed"].get<bool>());
    EXPECT_EQ(qm::test::read_lines(home.home() / "debug.log"),
              (std::vector<std::string>{"screen dialog: no", "screen dialog: yes"}));

    EXPECT_EQ(desktop_screen_disallow(desktop, screen), false);
    EXPECT_FALSE(is_screen_allowed());
    EXPECT_EQ(desktop.events().back().payload, (Json{{"allowed", false}}));
}

TEST_F(ScreenConsentTest, FailedSaves)
{
    // The configuration folder cannot be made: a file stands where it should be.
    auto folder = platform::resolve_app_config_dir();
    ASSERT_TRUE(folder);
    std::filesystem::create_directories(folder->parent_path());
    qm::test::write_file(*folder, "not a folder");
    EXPECT_EQ(allow(std::nullopt, true).error(), "save_failed");
    EXPECT_TRUE(desktop.events().empty());
    EXPECT_EQ(desktop_screen_disallow(desktop, screen).error(), "save_failed");
    EXPECT_EQ(desktop.events().back().payload, (Json{{"allowed", false}}));
    EXPECT_FALSE(screen.consent_gate.is_held());
}

}  // namespace
}  // namespace qm::screen
