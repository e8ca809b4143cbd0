/*
 * Tests registering the program as the handler of its own URL schemes. register_url_schemes writes
 * a desktop entry under the data home's applications folder and makes it the default in the config
 * home's mimeapps.list, changing only the scheme's key. The tests cover a mimeapps.list that is a
 * symbolic link or a named pipe, a scheme name that must be refused, and how set_default_handlers
 * edits the text. They also check deep_link_in_arguments, which picks a link out of the command
 * line.
 */
#include "platform/deep_link_registration.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "tests/support/test_support.h"

namespace qm::platform {
namespace {

using test::read_file;
using test::TempHome;
using test::write_file;

TEST(DeepLinkRegistration, WritesHandlerEntryAndMakesItTheDefault)
{
    TempHome home;
    // An existing list with another section, a blank line, an older handler for the scheme and an
    // unrelated default. This shows what is kept and what is replaced.
    write_file(home.config_home() / "mimeapps.list",
               "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
               "x-scheme-handler/quillomere-desktop=old.desktop\ntext/html=firefox.desktop\n");
    // The space in the program path forces quotes in Exec, and %u is the field code through which
    // the link is handed over.
    const LaunchEntry entry{"com.quillomere.desktop-handler", "Quillomere", "/opt/q dir/quillomere-desktop", {}};
    ASSERT_TRUE(register_url_schemes(entry, {"quillomere-desktop"}));

    const std::string desktop = read_file(home.data_home() / "applications/com.quillomere.desktop-handler.desktop");
    EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/quillomere-desktop;\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nExec=\"/opt/q dir/quillomere-desktop\" %u\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nNoDisplay=true\n"), std::string::npos);

    // The old scheme line leaves its place in the middle of the section, and the new one is
    // appended at the section's end. Every other line, and the blank line, stays byte for byte.
    EXPECT_EQ(read_file(home.config_home() / "mimeapps.list"),
              "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
              "text/html=firefox.desktop\n"
              "x-scheme-handler/quillomere-desktop=com.quillomere.desktop-handler.desktop\n");

    // Every start registers again: files that already say the same are not written anew.
    const auto inode = [](const std::filesystem::path& path) {
        struct stat st {};
        // A failed stat gives 0.
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto entry_file = home.data_home() / "applications/com.quillomere.desktop-handler.desktop";
    const auto mimeapps = home.config_home() / "mimeapps.list";
    const auto before = std::pair{inode(entry_file), inode(mimeapps)};
    ASSERT_TRUE(register_url_schemes(entry, {"quillomere-desktop"}));
    EXPECT_EQ(std::pair(inode(entry_file), inode(mimeapps)), before);
}

TEST(DeepLinkRegistration, LinkedMimeappsListIsUpdatedWhereItPoints)
{
    TempHome home;
    const auto kept = home.home() / "settings/mimeapps.list";
    std::filesystem::create_directories(kept.parent_path());
    write_file(kept, "[Default Applications]\ntext/html=firefox.desktop\n");
    std::filesystem::create_directories(home.config_home());
    // The list under the config home is a symbolic link to a file elsewhere.
    std::filesystem::create_symlink(kept, home.config_home() / "mimeapps.list");

    // The first field, "h", names the entry file h.desktop, which is the value the default gets.
    ASSERT_TRUE(register_url_schemes({"h", "Q", "/q", {}}, {"quillomere-desktop"}));
    // The link must survive as a link, with the new default written into its target.
    EXPECT_TRUE(std::filesystem::is_symlink(home.config_home() / "mimeapps.list"));
    EXPECT_EQ(read_file(kept),
              "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/quillomere-desktop=h.desktop\n");
}

TEST(DeepLinkRegistration, MimeappsListThatIsNoFileIsLeftAloneWithoutWaiting)
{
    TempHome home;
    const auto mimeapps = home.config_home() / "mimeapps.list";
    std::filesystem::create_directories(home.config_home());
    ASSERT_EQ(::mkfifo(mimeapps.c_str(), 0600), 0);
    // No writer ever opens the pipe: a blocking read would hold start-up here for ever.
    auto pending = std::async(std::launch::async, [] {
        return register_url_schemes({"h", "Q", "/q", {}}, {"quillomere-desktop"});
    });
    // Five seconds bounds the wait. A registration that blocks on the pipe counts as a failure,
    // not as a hung test.
    const bool done = pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!done)
        ::close(::open(mimeapps.c_str(), O_WRONLY));  // lets the waiting reader go, so the test ends
    ASSERT_TRUE(done);
    auto registered = pending.get();
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "read " + mimeapps.string() + ": not a regular file");
    // The pipe is reported, not replaced.
    EXPECT_TRUE(std::filesystem::is_fifo(mimeapps));
}

TEST(DeepLinkRegistration, DefaultsSectionIsAddedWhenMissing)
{
    // Empty text gets the section created. Text with other sections only gets a blank line, then
    // the new section.
    EXPECT_EQ(set_default_handlers("", {"x-scheme-handler/a"}, "h.desktop"),
              "[Default Applications]\nx-scheme-handler/a=h.desktop\n");
    EXPECT_EQ(set_default_handlers("[Added Associations]\nb=c\n", {"x-scheme-handler/a"}, "h.desktop"),
              "[Added Associations]\nb=c\n\n[Default Applications]\nx-scheme-handler/a=h.desktop\n");
}

TEST(DeepLinkRegistration, RefusesSomethingThatIsNoScheme)
{
    TempHome home;
    // A space and a newline make the name no scheme. The check comes before any write, so no entry
    // file appears.
    EXPECT_FALSE(register_url_schemes({"h", "Q", "/q", {}}, {"bad scheme\n"}));
    EXPECT_FALSE(std::filesystem::exists(home.data_home() / "applications/h.desktop"));
}

TEST(DeepLinkRegistration, TakesTheLinkOnlyWhenItIsTheOneArgument)
{
    const std::vector<std::string> schemes{"quillomere-desktop"};
    const std::string link = "quillomere-desktop://signin?ticket=abcdefghijklmnop";
    // A link is taken only when it is the sole argument after the program path. The scheme is
    // compared without regard to case, and it must be followed by "://". A longer scheme that
    // merely starts with the same letters is refused.
    struct Case {
        std::vector<std::string> args;
        bool taken;
    } cases[] = {
        {{"/usr/bin/q", link}, true},
        {{"/usr/bin/q", "QUILLOMERE-DESKTOP://signin"}, true},
        {{"/usr/bin/q"}, false},
        {{}, false},
        {{"/usr/bin/q", link, "--menubar"}, false},
        {{"/usr/bin/q", "--menubar", link}, false},
        {{"/usr/bin/q", "https://quillomere.com"}, false},
        {{"/usr/bin/q", "quillomere-desktop-x://signin"}, false},
        {{"/usr/bin/q", "quillomere-desktop"}, false},
        // The program's own path is never taken for a link.
        {{link}, false},
    };
    for (const auto& c : cases) {
        const auto found = deep_link_in_arguments(c.args, schemes);
        EXPECT_EQ(found.has_value(), c.taken) << (c.args.empty() ? "" : c.args.back());
        if (found) {
            // The link comes back as given, with its case unchanged.
            EXPECT_EQ(*found, c.args[1]);
        }
    }
}

}  // namespace
}  // namespace qm::platform
