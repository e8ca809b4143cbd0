/*
 * Tests starting and stopping a program as a child process. start_program builds the child's
 * environment and PATH, runs the command in the given folder and completes the handshake within a
 * time limit. It returns a link that requests are sent over. stop_program, or letting the last
 * link go, ends the program and any processes it started.
 */
#include "programs/launch.h"

#include <gtest/gtest.h>

#include "tests/programs/tool_support.h"
#include "tests/support/test_support.h"

namespace qm::programs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::ScopedEnv;
using qm::test::TempDir;
using test::eventually;
using test::process_alive;
using test::read_lines;
using test::read_pid;
using test::tool_program;

TEST(ChildEnvironment, ExecutableFolderFirstThenOursAndTheProgramsSettingsWin)
{
    ScopedEnv path("PATH", "/usr/bin:/bin");
    // The executable's folder is put in front of our PATH. A folder containing ':' cannot be a
    // PATH entry, so no PATH is built.
    EXPECT_EQ(build_child_path("/opt/t/bin/tool"), "/opt/t/bin:/usr/bin:/bin");
    EXPECT_EQ(build_child_path("/opt/a:b/tool"), std::nullopt);

    TempDir home;
    const fs::path out = home.path() / "env.txt";
    // The tool writes its environment and working folder to out, which shows the PATH above and
    // that the child runs in the given folder.
    auto link = start_program(tool_program("p1", {"--env-out=" + out.string()}), home.path());
    ASSERT_TRUE(link) << to_string(link.error());
    auto lines = read_lines(out);
    const std::string folder = fs::path(test::tool_path()).parent_path().string();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PATH=" + folder + ":/usr/bin:/bin"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CWD=" + home.path().string()), lines.end());

    Program with_settings = tool_program("p2", {"--env-out=" + out.string()});
    // The program's own settings win, even over PATH, which is then exactly the given value.
    with_settings.env = {{"PATH", "/only/this"}, {"QM_TOOL_SECRET", "s3"}};
    auto second = start_program(with_settings, home.path());
    ASSERT_TRUE(second) << to_string(second.error());
    lines = read_lines(out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PATH=/only/this"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "QM_TOOL_SECRET=s3"), lines.end());
}

TEST(StartProgram, HandshakeOnTheWireAndEachArgumentWhole)
{
    TempDir dir;
    const fs::path log = dir.path() / "log.txt";
    // The empty argument and "two words" must reach the tool as separate whole arguments.
    auto link = start_program(tool_program("p1", {"--log=" + log.string(), "two words", ""}), dir.path());
    ASSERT_TRUE(link) << to_string(link.error());
    ASSERT_TRUE(eventually([&] { return read_lines(log).size() >= 2; }));
    auto lines = read_lines(log);
    EXPECT_EQ(
        lines[0],
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Quillomere","version":"0.3.0"}}})");
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    auto echo =
        send_program_request(**link, "tools/call", Json::parse(R"({"name":"echo","arguments":{"b":1,"a":2}})"), 5s);
    // The keys of the echoed arguments keep their order, b before a.
    EXPECT_EQ(echo.result["content"][0]["text"], R"({"b":1,"a":2})");
}

TEST(StartProgram, FailuresAndWhatTheyLeave)
{
    TempDir dir;
    // A working folder that does not exist fails to start, while a command that cannot be found
    // gives its own not_found code.
    EXPECT_EQ(start_program(tool_program("p1"), dir.path() / "missing folder").error(), ResultCode::start_failed);
    Program missing = tool_program("p1");
    missing.command = "qm-no-such-command-anywhere";
    EXPECT_EQ(start_program(missing, dir.path()).error(), ResultCode::not_found);

    for (const char* option : {"--silent", "--init-error", "--exit-at-init"}) {
        SCOPED_TRACE(option);
        // option + 2 skips the leading "--", so each option gets its own pid file.
        const fs::path pid_file = dir.path() / (std::string(option + 2) + ".pid");
        const auto start = std::chrono::steady_clock::now();
        // Each option makes the handshake fail in a different way. With a 500 ms limit the start
        // must fail well within five seconds and leave no process behind.
        auto link = start_program(tool_program("p1", {option, "--pid-file=" + pid_file.string()}), dir.path(), 500ms);
        EXPECT_EQ(link.error(), ResultCode::start_failed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        const int pid = read_pid(pid_file);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    }
}

TEST(StartProgram, AnswersTheProgramsPingDuringTheHandshakeAndDrainsItsErrors)
{
    TempDir dir;
    // The tool pings before it answers and fills its error output. If that output were not read
    // the pipe could fill and stall the tool, so success within the limit shows both are handled.
    auto link = start_program(tool_program("p1", {"--ping-first", "--stderr-flood"}), dir.path(), 10s);
    ASSERT_TRUE(link) << to_string(link.error());
    EXPECT_TRUE((*link)->alive());
}

TEST(StopProgram, KillsTheWholeGroupEvenWhenTheLauncherHasExited)
{
    TempDir dir;
    const fs::path pid_file = dir.path() / "server.pid";
    // The tool starts a server process of its own and writes that process's pid, not its own.
    auto link = start_program(tool_program("p1", {"--spawn-child", "--pid-file=" + pid_file.string()}), dir.path());
    ASSERT_TRUE(link) << to_string(link.error());
    const int server = read_pid(pid_file);
    ASSERT_TRUE(process_alive(server));
    stop_program(**link);
    EXPECT_FALSE((*link)->alive());
    EXPECT_TRUE(eventually([&] { return !process_alive(server); }));
}

TEST(StopProgram, TheLastHolderLettingGoEndsTheProgram)
{
    TempDir dir;
    const fs::path pid_file = dir.path() / "tool.pid";
    {
        // The link is the only holder. Leaving this block lets it go, and that alone must end the
        // tool.
        auto link = start_program(tool_program("p1", {"--pid-file=" + pid_file.string()}), dir.path());
        ASSERT_TRUE(link) << to_string(link.error());
        ASSERT_TRUE(process_alive(read_pid(pid_file)));
    }
    EXPECT_TRUE(eventually([&] { return !process_alive(read_pid(pid_file)); }));
}

}  // namespace
}  // namespace qm::programs
