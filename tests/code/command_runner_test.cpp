/*
 * Exercises run_command end to end through a real shell: exit codes and signals, interleaved
 * streams, live delivery to the sink, split characters, output limits, closed input, environment
 * cleanup, stopping, time limits and the end of every process a command leaves behind. Most tests
 * go through the fixture's run, which uses the default shell, a fresh temporary folder as working
 * directory, the shared stop flag and a Pieces sink, and fails the test if the run could not
 * start.
 */
#include "code/run/command_runner.h"
#include "code/tools.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <sys/prctl.h>

#include "core/utf8.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

using namespace std::chrono_literals;

// Collects the pieces a run hands to its sink; the runner calls it on its own thread while the
// test may look from another.
struct Pieces {
    // Guards pieces; the tests also touch pieces directly, but only before a run starts or after
    // it has returned.
    std::mutex mutex;
    std::vector<std::string> pieces;
    OutputSink sink()
    {
        return [this](std::string_view piece) {
            std::lock_guard lock(mutex);
            pieces.emplace_back(piece);
        };
    }
    std::string joined()
    {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& p : pieces)
            all += p;
        return all;
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return pieces.size();
    }
};

class CommandRunnerTest : public ::testing::Test {
protected:
    RunOutcome run(std::string_view command, std::uint64_t limit_ms = 60000)
    {
        // A start failure yields a default RunOutcome, so the assertions that follow still run and
        // report.
        auto outcome = run_command(default_shell(), command, dir.path(), limit_ms, stop, pieces.sink());
        EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : to_string(outcome.error()));
        return outcome ? *outcome : RunOutcome{};
    }

    test::TempHome home;
    test::TempDir dir;
    std::atomic<bool> stop{false};
    Pieces pieces;
};

TEST_F(CommandRunnerTest, ExitCodesAndBothStreamsInOrder)
{
    struct Case {
        const char* command;
        std::int32_t exit_code;
        const char* output;
    } cases[] = {
        {"exit 3", 3, ""},
        {"echo out; echo err >&2; echo out2", 0, "out\nerr\nout2\n"},
        {"kill -9 $$", 137, ""},
        {"kill -TERM $$", 143, ""},
        {"kill -9 0", 137, ""},
        {"pwd", 0, nullptr},
        {"printf '%s' \"a\\\"b\\\\c\"", 0, "a\"b\\c"},
    };
    // A shell killed by a signal is expected to report 128 plus the signal number, 137 for 9 and
    // 143 for TERM; the pwd case, with null output, expects the canonical path of the working
    // folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        pieces.pieces.clear();
        auto outcome = run(c.command);
        EXPECT_EQ(outcome.end, RunEnd::Finished);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        std::string expected = c.output ? c.output : std::filesystem::canonical(dir.path()).string() + "\n";
        EXPECT_EQ(outcome.output, expected);
        EXPECT_EQ(pieces.joined(), expected);
        // A command that prints nothing must not call the sink at all, not even with an empty
        // piece.
        if (expected.empty()) {
            EXPECT_EQ(pieces.count(), 0u);
        }
    }
}

TEST_F(CommandRunnerTest, StreamsPiecesWhileTheCommandRuns)
{
    // The second part is written only once the first has arrived: the pieces cannot come in one.
    auto flag = dir.path() / "go";
    std::atomic<bool> seen{false};
    // If the first line never reaches the sink within 30 s, seen stays false, but the flag is
    // still written so the shell's loop ends and the run can return.
    std::thread watcher([&] {
        seen = test::eventually([&] { return pieces.joined() == "first\n"; }, 30s);
        test::write_file(flag, "");
    });
    auto outcome = run("echo first; while [ ! -e go ]; do sleep 0.02; done; echo second");
    watcher.join();
    EXPECT_TRUE(seen);
    ASSERT_EQ(pieces.count(), 2u);
    EXPECT_EQ(pieces.pieces[0], "first\n");
    EXPECT_EQ(pieces.pieces[1], "second\n");
    EXPECT_EQ(outcome.output, "first\nsecond\n");
}

TEST_F(CommandRunnerTest, CharacterSplitAcrossWritesArrivesWhole)
{
    // The first write stops partway through a multi-byte character whose last byte comes 0.3 s
    // later; every piece must still be valid UTF-8, and the final stray byte is expected to come
    // back as a different three-byte sequence.
    auto outcome = run("printf 'x\\342\\202'; sleep 0.3; printf '\\254y\\377'");
    EXPECT_EQ(outcome.output, "x\xE2\x82\xACy\xEF\xBF\xBD");
    EXPECT_EQ(pieces.joined(), outcome.output);
    for (const auto& piece : pieces.pieces)
        EXPECT_TRUE(is_valid_utf8(piece)) << piece;
}

TEST_F(CommandRunnerTest, KeepsTheLastCharactersAndStreamsEverything)
{
    // 40000 one-byte characters plus one two-byte character: the outcome keeps the last 8000
    // characters (7999 letters and the final character, 8001 bytes), while the sink receives all
    // 40002 bytes.
    auto outcome = run("head -c 40000 /dev/zero | tr '\\0' a; printf '\\303\\251'");
    EXPECT_EQ(outcome.output, std::string(7999, 'a') + "\xC3\xA9");
    EXPECT_EQ(pieces.joined().size(), 40002u);
}

TEST_F(CommandRunnerTest, StreamingStopsAfterAMillionBytes)
{
    // Of about 1500000 bytes, the sink gets at least one million but not all of them, while the
    // kept output is still taken from the true end: 8000 characters ending in the last two lines.
    auto outcome = run("head -c 1500000 /dev/zero | tr '\\0' b; echo; echo end");
    std::size_t streamed = pieces.joined().size();
    EXPECT_GE(streamed, 1000000u);
    EXPECT_LT(streamed, 1500000u);
    EXPECT_TRUE(outcome.output.ends_with("b\nend\n"));
    EXPECT_EQ(outcome.output.size(), 8000u);
}

TEST_F(CommandRunnerTest, InputIsClosedAndThereIsNoTerminal)
{
    // cat ending at once shows standard input is closed, and the failed open of /dev/tty shows
    // there is no controlling terminal.
    auto outcome = run("cat; read -r line || echo no-input; (: </dev/tty) 2>/dev/null || echo no-tty");
    EXPECT_EQ(outcome.end, RunEnd::Finished);
    EXPECT_EQ(outcome.output, "no-input\nno-tty\n");
}

TEST_F(CommandRunnerTest, EnvironmentDropsBashEnvAndGitPrompts)
{
    auto startup = dir.path() / "startup.sh";
    test::write_file(startup, "echo sourced\n");
    test::ScopedEnv bash_env("BASH_ENV", startup.string());
    test::ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
    // BASH_ENV would make the non-interactive shell source startup.sh; the expected text shows it
    // unset (nothing sourced, empty brackets) and GIT_TERMINAL_PROMPT forced to 0.
    auto outcome = run("echo \"[$BASH_ENV] $GIT_TERMINAL_PROMPT\"");
    EXPECT_EQ(outcome.output, "[] 0\n");
}

TEST_F(CommandRunnerTest, StopFlagEndsTheRun)
{
    std::thread stopper([&] {
        test::eventually([&] { return pieces.joined() == "started\n"; }, 30s);
        stop = true;
    });
    // exec makes sleep replace the shell, so the stop must reach the sleeping process itself; a
    // stopped run reports exit code -1.
    auto outcome = run("echo started; exec sleep 100");
    stopper.join();
    EXPECT_EQ(outcome.end, RunEnd::Stopped);
    EXPECT_EQ(outcome.exit_code, -1);
    EXPECT_LT(outcome.ms, 30000u);
}

TEST_F(CommandRunnerTest, TimeLimitEndsTheRun)
{
    // The shell records its own pid and that of a sleeper placed in a new session; after the 300
    // ms limit both must be gone, so the time limit reaches beyond the shell's process group.
    auto outcome = run("echo $$ > shell.pid; setsid sleep 1000 & echo $! > own.pid; sleep 100", 300);
    EXPECT_EQ(outcome.end, RunEnd::TimedOut);
    EXPECT_GE(outcome.ms, 300u);
    for (const char* file : {"shell.pid", "own.pid"}) {
        auto pid = std::stoi(test::read_file(dir.path() / file));
        EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); })) << file;
    }
}

TEST_F(CommandRunnerTest, NothingTheCommandStartedOutlivesTheRun)
{
    // A plain background job shares the shell's group; with job control ("set -m") it gets a
    // group of its own within the session. Neither survives the run, though the shell exited 0.
    // One that started a session of its own is still the run's descendant and goes as well.
    for (const char* command : {"sleep 1000 & echo $!", "set -m; sleep 1000 & echo $!",
                                "(trap '' TERM; sleep 1000) & echo $!", "setsid sleep 1000 & echo $!"}) {
        SCOPED_TRACE(command);
        pieces.pieces.clear();
        auto outcome = run(command);
        EXPECT_EQ(outcome.end, RunEnd::Finished);
        EXPECT_EQ(outcome.exit_code, 0);
        // Each command echoes the background job's pid, and that process must stop existing
        // shortly after run returns.
        int pid = std::stoi(outcome.output);
        EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); })) << pid;
    }
    // The run's helper, not this program, adopted the orphans.
    int subreaper = -1;
    // A zero flag shows the test process itself never became a child subreaper.
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
    EXPECT_EQ(subreaper, 0);
}

TEST_F(CommandRunnerTest, StartFailures)
{
    auto missing = run_command(CommandShell{"/nonexistent/bash", {"-c"}}, "true", dir.path(), 1000, stop, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ResultCode::not_found);

    // An executable file the system cannot run.
    auto garbage = dir.path() / "not-a-program";
    test::write_file(garbage, "not a program\n");
    // The file is executable but is neither a binary nor a script with an interpreter line, so the
    // failure comes from starting it, not from finding it.
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
    auto unrunnable = run_command(CommandShell{garbage.string(), {"-c"}}, "true", dir.path(), 1000, stop, {});
    ASSERT_FALSE(unrunnable);
    EXPECT_EQ(unrunnable.error(), ResultCode::start_failed);

    test::ScopedEnv path("PATH", dir.path().string());
    // With PATH holding only the temporary folder, a bare shell name cannot be resolved.
    auto bare = run_command(CommandShell{"bash", {"-c"}}, "true", dir.path(), 1000, stop, {});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), ResultCode::not_found);
}

TEST_F(CommandRunnerTest, ShellIsFoundOnlyInAbsolutePathFolders)
{
    // A "bash" in a relative PATH entry (here the working folder) is never the shell.
    auto fake = dir.path() / "bash";
    test::write_file(fake, "#!/bin/sh\necho fake\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    // "." and the empty entry both name the working folder; the fake bash there must be passed
    // over for one found in /usr/bin or /bin.
    test::ScopedEnv path("PATH", ".::/usr/bin:/bin");
    EXPECT_EQ(default_shell().program, "bash");
    EXPECT_EQ(run("echo real").output, "real\n");
}

TEST(KeepLastChars, CountsCharactersNotBytes)
{
    const std::string e_acute = "\xC3\xA9";
    std::string exact;
    for (int i = 0; i < 8000; ++i)
        exact += e_acute;
    // The limit counts characters: 8000 two-byte characters (16000 bytes) pass unchanged, and one
    // extra leading character is dropped.
    EXPECT_EQ(keep_last_chars(exact), exact);
    EXPECT_EQ(keep_last_chars("x" + exact), exact);
    EXPECT_EQ(keep_last_chars("abc"), "abc");
    EXPECT_EQ(keep_last_chars(""), "");
}

}  // namespace
}  // namespace qm::code
