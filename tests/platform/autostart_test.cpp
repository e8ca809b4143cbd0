/*
 * Tests the XDG autostart support. enable_autostart writes a desktop entry into the autostart
 * folder under the config home, is_autostart_enabled reads that entry back, and disable_autostart
 * removes it. TempHome points the config home at a temporary folder, so each test sees only its
 * own files. The tests also pin how desktop_entry_exec quotes an Exec line, and check that both
 * calls fail when no home can be found.
 */
#include "platform/autostart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm::platform {
namespace {

using test::read_file;
using test::TempHome;
using test::write_file;

// The one launch entry the tests enable. Its single argument, --autostart, must appear in the Exec
// line after the program path.
LaunchEntry entry()
{
    return {"Quillomere", "Quillomere", "/opt/quillomere/quillomere-desktop", {"--autostart"}};
}

TEST(Autostart, EnableWritesEntryAndStateIsReadBack)
{
    TempHome home;
    // Comparing with false, where ASSERT_FALSE would also accept an error, demands a successful
    // answer of "off": a missing entry reads as disabled, not as a failure.
    ASSERT_EQ(is_autostart_enabled("Quillomere"), false);

    ASSERT_TRUE(enable_autostart(entry()));
    const auto file = home.config_home() / "autostart/Quillomere.desktop";
    const std::string text = read_file(file);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/opt/quillomere/quillomere-desktop --autostart\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=Quillomere\n"), std::string::npos);
    // The entry is written through a ".tmp" sibling, which must be gone once the write succeeds.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    EXPECT_EQ(is_autostart_enabled("Quillomere"), true);

    // Enabling twice keeps one entry; disabling removes it, and again is no failure.
    ASSERT_TRUE(enable_autostart(entry()));
    ASSERT_TRUE(disable_autostart("Quillomere"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(is_autostart_enabled("Quillomere"), false);
    EXPECT_TRUE(disable_autostart("Quillomere"));
}

TEST(Autostart, EntryDisabledByHandReadsAsOff)
{
    TempHome home;
    const auto file = home.config_home() / "autostart/Quillomere.desktop";
    // Hidden=true or X-GNOME-Autostart-enabled=false turns the entry off, and so does an entry
    // with no Exec key.
    struct Case {
        const char* text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=x --autostart\n", true},
        {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nType=Application\n", false},
        // Keys of another group do not count.
        {"[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        // The text is streamed with a failed expectation, so the message shows which case failed.
        EXPECT_EQ(is_autostart_enabled("Quillomere"), c.enabled) << c.text;
    }
    // A named pipe in the entry's place is a failure at once, not a wait for a writer.
    std::filesystem::remove(file);
    // A pipe with no writer: a plain blocking open for reading would hang here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto state = is_autostart_enabled("Quillomere");
    ASSERT_FALSE(state);
    // Failures read as the step, the path and the reason.
    EXPECT_EQ(state.error(), "read " + file.string() + ": not a regular file");
}

TEST(Autostart, ExecLineQuotesWhatTheEntryRulesAsk)
{
    // A space makes the program path quoted, and a percent sign is doubled. Inside quotes, $ and a
    // backslash each get a backslash, which the entry's string escaping then doubles. So one
    // backslash becomes four, and $HOME becomes \\$HOME. An empty argument is written as "".
    struct Case {
        const char* exe;
        std::vector<std::string> args;
        const char* exec;
    } cases[] = {
        {"/usr/bin/q", {"--autostart"}, "/usr/bin/q --autostart"},
        {"/home/a b/q", {}, R"("/home/a b/q")"},
        {"/opt/100%/q", {}, "/opt/100%%/q"},
        {"/opt/$HOME/q", {}, R"("/opt/\\$HOME/q")"},
        {"/opt/back\\slash/q", {}, R"("/opt/back\\\\slash/q")"},
        {"/opt/q", {""}, R"(/opt/q "")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop_entry_exec(c.exe, c.args), c.exec) << c.exe;
}

// With both HOME and XDG_CONFIG_HOME unset, neither call has a config home to use, so both come
// back as failures.
TEST(Autostart, NoHomeIsAFailure)
{
    test::ScopedEnv home("HOME", std::nullopt);
    test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_FALSE(enable_autostart(entry()));
    EXPECT_FALSE(is_autostart_enabled("Quillomere"));
}

}  // namespace
}  // namespace qm::platform
