/*
 * Tests on_second_instance, which reads the arguments of a later start and calls either the show
 * callback or the toggle callback, or neither. It also tests the debug log line that a later start
 * writes. Finally it tests register_deep_links, which registers schemes with the desktop and
 * installs the URL handler only when registration succeeds.
 */
#include "shell/second_start.h"

#include <gtest/gtest.h>

#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

TEST(SecondStart, RoutesByArguments)
{
    const std::string link = "quillomere-desktop://signin?ticket=abcdefghijklmnop";
    struct Case {
        std::vector<std::string> args;
        const char* action;  // "show", "toggle" or "" (left to the deep-link handler)
    } cases[] = {
        {{"/usr/bin/quillomere-desktop"}, "show"},
        {{}, "show"},
        {{"/usr/bin/quillomere-desktop", "--menubar"}, "toggle"},
        {{"/usr/bin/quillomere-desktop", "--menubar", link}, "toggle"},
        {{"/usr/bin/quillomere-desktop", link}, ""},
        {{"/usr/bin/quillomere-desktop", "--x", "quillomere-desktop:other"}, ""},
        {{"/usr/bin/quillomere-desktop", "--MENUBAR"}, "show"},
        {{"/usr/bin/quillomere-desktop", "https://example.com"}, "show"},
        // The program's own path is not an argument: an executable named like the scheme.
        {{"quillomere-desktop"}, "show"},
        {{"quillomere-desktop-beta", "--autostart"}, "show"},
    };
    // The first argument is passed over as the program path. An exact, case-sensitive "--menubar"
    // toggles even when a link follows it. An argument starting with the deep-link scheme, even
    // without "//", leaves the start to the deep-link handler. Anything else, and no arguments at
    // all, shows.
    for (const auto& c : cases) {
        std::string done;
        // The callbacks are given in the order show, toggle; done appends, so a double call would
        // produce a string that fails the comparison.
        on_second_instance(c.args, {[&] { done += "show"; }, [&] { done += "toggle"; }});
        EXPECT_EQ(done, c.action) << (c.args.empty() ? "(none)" : c.args.back());
    }
}

TEST(SecondStart, LogsTheNumberOfArguments)
{
    test::TempDir dir;
    test::ScopedEnv log("QM_DESKTOP_DEBUG", (dir.path() / "debug.log").string());
    on_second_instance({"/usr/bin/q", "quillomere-desktop://signin?ticket=secretsecretsecret"}, {});
    // Only the count of arguments is logged; the link itself, ticket included, never reaches the
    // log.
    EXPECT_EQ(test::read_file(dir.path() / "debug.log"), "second start, 2 arguments\n");
}

TEST(SecondStart, DeepLinksAreRegisteredThenHandled)
{
    ScriptedDesktop app;
    std::vector<std::string> got;
    ASSERT_TRUE(register_deep_links(app, {"quillomere-desktop"}, [&](std::vector<std::string> urls) { got = urls; }));
    EXPECT_EQ(app.deep_link_schemes, std::vector<std::string>{"quillomere-desktop"});
    ASSERT_TRUE(app.deep_link_handler);
    app.deep_link_handler({"quillomere-desktop://signin"});
    EXPECT_EQ(got, std::vector<std::string>{"quillomere-desktop://signin"});

    ScriptedDesktop failing;
    failing.fail("register_deep_link_schemes", "cannot write");
    // A failed registration returns the desktop's message unchanged as the error and leaves no
    // deep-link handler installed.
    EXPECT_EQ(register_deep_links(failing, {"quillomere-desktop"}, {}), std::unexpected(std::string("cannot write")));
    EXPECT_FALSE(failing.deep_link_handler);
}

}  // namespace
}  // namespace qm
