/*
 * Exercises spawning children, waiting for them, killing their process groups, pipes with
 * deadlines, the registry of live children, command lookup along a PATH and edits to environment
 * lists. Most tests start /bin/sh with a script, or the probe program in one of its modes, and
 * compare what it prints. The run helper forces stdout onto a pipe, reads it to the end and then
 * waits. Tests that leave a background grandchild check it dies, and tests touching the registry
 * compare live_child_count before and after.
 */
#include "platform/process.h"

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// Path of the probe program, given at build time; its first argument picks a mode: fds, env, cwd,
// signals or args.
const std::filesystem::path probe = QM_PROCESS_PROBE;
const std::filesystem::path sh = "/bin/sh";

// status stays empty when the spawn failed or the child had not ended within the wait's deadline.
struct Ran {
    std::string out;
    std::optional<ExitStatus> status;
};

// Starts a child with its output on a pipe, reads all of it and waits for the end.
Ran run(SpawnOptions options)
{
    // Only stdout is forced to a pipe; stdin and stderr keep whatever the caller set.
    options.out = Stdio::pipe;
    auto child = spawn(options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
    if (!child)
        return {};
    Pipe out = child->take_stdout();
    // Reading to the end before waiting matters: a child writing more than a pipe holds would
    // block on the full pipe and never exit.
    auto read = read_all(out, deadline_after(10s));
    EXPECT_FALSE(read.error.has_value());
    return {read.text, child->wait_for(deadline_after(10s))};
}

Ran run_sh(const std::string& script)
{
    return run(SpawnOptions{.program = sh, .args = {"-c", script}});
}

using test::process_alive;

// Polls until the process is no longer alive or the limit passes, and reports which happened.
bool gone_within(int pid, std::chrono::milliseconds limit)
{
    return test::eventually([pid] { return !process_alive(pid); }, limit);
}

// getline drops each newline, so "0\n1\n" gives {"0", "1"} with no empty last element.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(Process, ReportsExitCodeAndSignal)
{
    // The shell exits by itself, so the status is exited with code 3.
    auto exited = run_sh("printf hello; exit 3");
    EXPECT_EQ(exited.out, "hello");
    ASSERT_TRUE(exited.status);
    EXPECT_TRUE(exited.status->exited());
    EXPECT_EQ(exited.status->code, 3);
    EXPECT_FALSE(exited.status->success());

    // $$ is the shell's own pid, so the shell kills itself; code then holds the signal number
    // rather than an exit code.
    auto killed = run_sh("kill -KILL $$");
    ASSERT_TRUE(killed.status);
    EXPECT_TRUE(killed.status->signaled());
    EXPECT_EQ(killed.status->code, SIGKILL);
}

TEST(Process, EachArgumentArrivesWhole)
{
    // No shell is involved: the probe prints each argument in brackets, so an empty one shows as
    // [] and $HOME;* arrives unexpanded.
    auto ran = run(SpawnOptions{.program = probe, .args = {"args", "two words", "", "quote\"back\\slash", "$HOME;*"}});
    EXPECT_EQ(ran.out, "[two words]\n[]\n[quote\"back\\slash]\n[$HOME;*]\n");
}

TEST(Process, SpawnFailuresNameTheirCause)
{
    test::TempDir dir;
    // A valid script left at mode 0644, so running it is expected to give denied rather than
    // not_found.
    auto plain = dir.path() / "plain.sh";
    test::write_file(plain, "#!/bin/sh\nexit 0\n");
    ::chmod(plain.c_str(), 0644);

    struct Case {
        const char* name;
        SpawnOptions options;
        SpawnErrorKind kind;
    };
    // The relative "bin/sh" is expected to give start_failed, not not_found, even though /bin/sh
    // exists.
    const Case cases[] = {
        {"missing program", {.program = dir.path() / "nothing"}, SpawnErrorKind::not_found},
        {"missing folder on the way", {.program = dir.path() / "no/such/tool"}, SpawnErrorKind::not_found},
        {"not executable", {.program = plain}, SpawnErrorKind::denied},
        {"a folder", {.program = dir.path()}, SpawnErrorKind::denied},
        {"relative path", {.program = "bin/sh"}, SpawnErrorKind::start_failed},
        {"missing working folder", {.program = sh, .cwd = dir.path() / "gone"}, SpawnErrorKind::start_failed},
        {"working folder is a file", {.program = sh, .cwd = plain}, SpawnErrorKind::start_failed},
        {"NUL in an argument", {.program = sh, .args = {std::string("a\0b", 3)}}, SpawnErrorKind::start_failed},
        {"environment entry without '='",
         {.program = sh, .env = std::vector<std::string>{"JUSTNAME"}},
         SpawnErrorKind::start_failed},
    };
    // Every failed spawn must leave the registry of live children as it was.
    const auto before = live_child_count();
    for (const auto& c : cases) {
        auto child = spawn(c.options);
        ASSERT_FALSE(child.has_value()) << c.name;
        EXPECT_EQ(child.error().kind, c.kind) << c.name << ": " << child.error().message;
    }
    EXPECT_EQ(live_child_count(), before);
}

TEST(Process, ChildGetsExactlyTheGivenEnvironmentAndFolder)
{
    test::TempDir dir;
    // An explicit env replaces the inherited one: the child sees exactly these two entries, in
    // this order.
    auto env =
        run(SpawnOptions{.program = probe, .args = {"env"}, .env = std::vector<std::string>{"A=1", "B=two words"}});
    EXPECT_EQ(lines(env.out), (std::vector<std::string>{"A=1", "B=two words"}));

    // Without env the child inherits, so a variable set here must show up in its listing.
    test::ScopedEnv marker("QM_PROCESS_TEST_MARKER", "inherited");
    auto inherited = run(SpawnOptions{.program = probe, .args = {"env"}});
    auto all = lines(inherited.out);
    EXPECT_NE(std::find(all.begin(), all.end(), "QM_PROCESS_TEST_MARKER=inherited"), all.end());

    auto cwd = run(SpawnOptions{.program = probe, .args = {"cwd"}, .cwd = dir.path()});
    // getcwd gives a path with symbolic links resolved, so the temporary folder is canonicalised
    // before comparing.
    EXPECT_EQ(cwd.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, ChildGetsOnlyItsThreeStandardDescriptors)
{
    // Descriptors opened elsewhere without close-on-exec must not reach the child either.
    int leaky = ::open("/dev/null", O_RDONLY);
    int leaky_pipe[2];
    // Plain pipe() sets no close-on-exec, so only spawn's own handling can keep these descriptors
    // out of the child.
    ASSERT_EQ(::pipe(leaky_pipe), 0);
    // All three standard streams are piped so descriptors 0, 1 and 2 are open in the child; any
    // descriptor 3 or above would be a leak.
    auto ran = run(SpawnOptions{.program = probe, .args = {"fds"}, .in = Stdio::pipe, .err = Stdio::pipe});
    EXPECT_EQ(lines(ran.out), (std::vector<std::string>{"0", "1", "2"}));
    ::close(leaky);
    ::close(leaky_pipe[0]);
    ::close(leaky_pipe[1]);
}

TEST(Process, ChildStartsWithDefaultSignalsInItsOwnSession)
{
    // This thread blocks a signal and the program ignores others; the child must get neither.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A blocked mask survives fork and exec, as does an ignored disposition, so spawn has to reset
    // both in the child for the probe to report zeros.
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    auto old_int = ::signal(SIGINT, SIG_IGN);

    auto ran = run(SpawnOptions{.program = probe, .args = {"signals"}});

    ::signal(SIGINT, old_int);
    // The mask and SIGINT are restored before any check, so a failing check leaves the test
    // process unchanged.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    EXPECT_EQ(ran.out, "blocked=0 ignored=0 session_leader=1 group_leader=1\n");

    // The program itself ignores SIGPIPE once it has started a child.
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
    // With SIGPIPE ignored, a write to a pipe without a reader returns an error instead of ending
    // the program, as the dead-reader test relies on.
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

TEST(Process, PipesCarryInputAndOutput)
{
    auto child = spawn(SpawnOptions{
        .program = sh, .args = {"-c", "cat; echo err >&2"}, .in = Stdio::pipe, .out = Stdio::pipe, .err = Stdio::pipe});
    ASSERT_TRUE(child.has_value());
    Pipe in = child->take_stdin();
    Pipe out = child->take_stdout();
    Pipe err = child->take_stderr();
    // take_stdout moves the pipe out; a second call yields a Pipe that is not open.
    EXPECT_FALSE(child->take_stdout().is_open());  // handed out once

    ASSERT_TRUE(in.write_all("line one\nline two\n", deadline_after(5s)));
    // Closing stdin lets cat see end of input, so the script goes on to write to stderr and exit;
    // without it both reads would wait until their deadline.
    in.close();
    EXPECT_EQ(read_all(out, deadline_after(10s)).text, "line one\nline two\n");
    EXPECT_EQ(read_all(err, deadline_after(10s)).text, "err\n");
    auto status = child->wait_for(deadline_after(10s));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(Process, ErrorMergedIntoOutputKeepsOrder)
{
    // stderr shares the stdout pipe, so lines arrive in the order the script wrote them.
    auto ran =
        run(SpawnOptions{.program = sh, .args = {"-c", "echo a; echo b >&2; echo c"}, .err = Stdio::merge_with_out});
    EXPECT_EQ(ran.out, "a\nb\nc\n");
}

TEST(Process, WritingToADeadReaderIsAnErrorNotTheEnd)
{
    // The shell closes its stdin and exits, so once it has been waited for no process holds the
    // read end of that pipe.
    auto child = spawn(SpawnOptions{.program = sh, .args = {"-c", "exec 0<&-; exit 0"}, .in = Stdio::pipe});
    ASSERT_TRUE(child.has_value());
    Pipe in = child->take_stdin();
    ASSERT_TRUE(child->wait_for(deadline_after(10s)));
    // More than a pipe holds, so the write cannot just land in the buffer.
    auto written = in.write_all(std::string(1 << 20, 'x'), deadline_after(10s));
    ASSERT_FALSE(written.has_value());
    // broken_pipe comes back as an error value, since SIGPIPE is ignored in this process.
    EXPECT_EQ(written.error(), IoError::broken_pipe);
}

TEST(Process, ReadsAndWritesHonourTheirDeadline)
{
    // sleep neither reads its input nor writes output, so both directions stall.
    auto child = spawn(SpawnOptions{.program = sh, .args = {"-c", "sleep 30"}, .in = Stdio::pipe, .out = Stdio::pipe});
    ASSERT_TRUE(child.has_value());
    Pipe in = child->take_stdin();
    Pipe out = child->take_stdout();
    char buffer[64];
    auto read = out.read_some(buffer, deadline_after(100ms));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), IoError::timed_out);
    // Nobody reads the child's input: the write fills the pipe and then times out.
    auto written = in.write_all(std::string(1 << 20, 'x'), deadline_after(200ms));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), IoError::timed_out);

    // try_wait does not block and gives no value while the child still runs; wait_for gives none
    // when its deadline passes first.
    EXPECT_FALSE(child->try_wait().has_value());
    EXPECT_FALSE(child->wait_for(deadline_after(50ms)).has_value());

    // Killing the group ends both the shell and the sleep, so every write end of the output pipe
    // closes and read_some returns 0, the end of data.
    child->kill_group();
    auto eof = out.read_some(buffer, deadline_after(10s));
    ASSERT_TRUE(eof.has_value());
    EXPECT_EQ(*eof, 0u);

    Pipe closed;
    // A default Pipe is closed, and calls without a deadline report closed rather than blocking.
    EXPECT_EQ(closed.read_some(buffer).error(), IoError::closed);
    EXPECT_EQ(closed.write_all("x").error(), IoError::closed);
}

// The leader ignores SIGTERM, and so does its background grandchild, which keeps the output
// pipe open: stopping the group must end both, and the reader must see the end of data.
TEST(Process, StoppingTheGroupEndsChildrenThatIgnoreTerminate)
{
    // trap '' TERM makes the shell ignore SIGTERM and the background sleep inherits that; echo $!
    // prints the sleep's pid and wait keeps the shell alive.
    auto child = spawn(
        SpawnOptions{.program = sh, .args = {"-c", "trap '' TERM; sleep 300 & echo $!; wait"}, .out = Stdio::pipe});
    ASSERT_TRUE(child.has_value());
    Pipe out = child->take_stdout();
    char buffer[64];
    auto n = out.read_some(buffer, deadline_after(10s));
    ASSERT_TRUE(n.has_value());
    // stoi stops at the newline; this takes the pid line to arrive in one read.
    int grandchild = std::stoi(std::string(buffer, *n));
    ASSERT_TRUE(process_alive(grandchild));

    auto status = child->stop_group(200ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->signaled());
    // The leader ends by SIGKILL, not by the terminate signal both processes ignore.
    EXPECT_EQ(status->code, SIGKILL);
    auto rest = read_all(out, deadline_after(10s));
    EXPECT_FALSE(rest.error.has_value());
    EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(Process, GroupCanBeKilledAfterTheLeaderHasExited)
{
    // The shell exits right after printing, while the background sleep stays in its group holding
    // the output pipe.
    auto child = spawn(SpawnOptions{.program = sh, .args = {"-c", "sleep 300 & echo $!"}, .out = Stdio::pipe});
    ASSERT_TRUE(child.has_value());
    Pipe out = child->take_stdout();
    auto status = child->wait_for(deadline_after(10s));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    // Asking after wait_for returns the status already collected rather than waiting again.
    EXPECT_EQ(child->try_wait()->code, 0);  // asking again gives the same answer

    char buffer[64];
    auto n = out.read_some(buffer, deadline_after(10s));
    ASSERT_TRUE(n.has_value());
    int grandchild = std::stoi(std::string(buffer, *n));
    // The grandchild still holds the pipe.
    EXPECT_EQ(out.read_some(buffer, deadline_after(100ms)).error(), IoError::timed_out);

    // The group is still reached after its leader has been reaped, because the sleep remains in
    // it.
    child->kill_group();
    auto rest = read_all(out, deadline_after(10s));
    // The pid line was already consumed, so the rest of the stream is empty once the sleep dies.
    EXPECT_EQ(rest.text, "");
    EXPECT_FALSE(rest.error.has_value());
    EXPECT_TRUE(gone_within(grandchild, 5s));
}

// Handles to one child are copyable; only the last one going away kills the group and drops the
// child from the registry.
TEST(Process, LastHandleKillsTheGroupAndLeavesTheRegistry)
{
    const auto before = live_child_count();
    int grandchild = 0;
    int leader = 0;
    {
        auto child =
            spawn(SpawnOptions{.program = sh, .args = {"-c", "sleep 300 & echo $!; wait"}, .out = Stdio::pipe});
        ASSERT_TRUE(child.has_value());
        leader = child->pid();
        EXPECT_EQ(live_child_count(), before + 1);
        Pipe out = child->take_stdout();
        char buffer[64];
        auto n = out.read_some(buffer, deadline_after(10s));
        ASSERT_TRUE(n.has_value());
        grandchild = std::stoi(std::string(buffer, *n));
        Child copy = *child;  // a second handle keeps it alive
        // Dropping the first handle must not kill anything while the copy lives; the copy goes at
        // the end of the block.
        child = Child();
        EXPECT_TRUE(process_alive(leader));
    }
    EXPECT_TRUE(gone_within(grandchild, 5s));
    EXPECT_TRUE(gone_within(leader, 5s));
    // Reaping may finish in the background.
    test::eventually([&] { return live_child_count() == before; }, 5s);
    EXPECT_EQ(live_child_count(), before);
    // No /proc entry means the leader was reaped as well as killed.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader)));  // no zombie left
}

TEST(Process, ChildCollectedElsewhereEndsWithUnknownStatus)
{
    auto child = spawn(SpawnOptions{.program = sh, .args = {"-c", "exit 4"}});
    ASSERT_TRUE(child.has_value());
    int status = 0;
    // Reaping here, behind the handle's back, leaves it nothing to collect, so it reports
    // Kind::unknown with code -1.
    ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
    auto seen = child->wait_for(deadline_after(10s));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->kind, ExitStatus::Kind::unknown);
    EXPECT_EQ(seen->code, -1);
    child->kill_group();  // must not signal whatever now holds that id
}

TEST(Process, KillAllChildrenEndsEveryLiveChild)
{
    // a ignores SIGTERM and b does not; both are expected to end by a signal, so kill_all_children
    // must not rely on a terminate alone.
    auto a = spawn(SpawnOptions{.program = sh, .args = {"-c", "trap '' TERM; sleep 300"}});
    auto b = spawn(SpawnOptions{.program = sh, .args = {"-c", "sleep 300"}});
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    kill_all_children();
    for (auto* child : {&*a, &*b}) {
        auto status = child->wait_for(deadline_after(10s));
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->signaled());
    }
}

// Eight threads each run ten probes, 80 in all, and each checks its own word and status, so output
// or statuses mixed up between concurrent children lower the count.
TEST(Process, ManyThreadsStartAndWaitAtOnce)
{
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &right] {
            for (int i = 0; i < 10; ++i) {
                std::string word = std::to_string(t) + "-" + std::to_string(i);
                auto ran = run(SpawnOptions{.program = probe, .args = {"args", word}});
                if (ran.out == "[" + word + "]\n" && ran.status && ran.status->success())
                    ++right;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(right.load(), 80);
}

TEST(Process, DetachedProgramIsNotTrackedAndLeavesNoZombie)
{
    test::TempDir dir;
    auto marker = dir.path() / "pid";
    const auto before = live_child_count();
    // In sh -c the first argument after the script is $0, so the shell writes its own pid into the
    // marker file; that pid must match the one returned.
    auto pid = spawn_detached(SpawnOptions{.program = sh, .args = {"-c", "echo $$ > \"$0\"", marker.string()}});
    ASSERT_TRUE(pid.has_value());
    // A detached child is never counted in the registry.
    EXPECT_EQ(live_child_count(), before);
    // Its /proc entry vanishing shows it was reaped, even though nothing here waits for it.
    test::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(*pid)); }, 5s);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*pid)));
    EXPECT_EQ(test::read_file(marker), std::to_string(*pid) + "\n");

    // Spawn errors are reported for detached programs too.
    auto missing = spawn_detached(SpawnOptions{.program = dir.path() / "nothing"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, SpawnErrorKind::not_found);
}

TEST(ProcessSearch, SplitsPathKeepingEmptyEntries)
{
    // Splitting keeps empty entries: "" gives one empty entry and "/a::/b:" gives four, a middle
    // one and a trailing one empty.
    EXPECT_EQ(split_search_path(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_search_path("/a::/b:"), (std::vector<std::string>{"/a", "", "/b", ""}));
}

TEST(ProcessSearch, SearchesAbsoluteFoldersOnlyAndTakesPathsAgainstOurOwnFolder)
{
    test::TempDir dir;
    const auto& root = dir.path();
    auto make = [](const std::filesystem::path& p, mode_t mode) {
        std::filesystem::create_directories(p.parent_path());
        test::write_file(p, "#!/bin/sh\n");
        ::chmod(p.c_str(), mode);
    };
    make(root / "one/tool", 0755);
    make(root / "two/tool", 0755);
    make(root / "one/data", 0644);
    make(root / "two/data", 0755);
    make(root / "own/bin/local", 0755);
    make(root / "own/here", 0755);
    std::filesystem::create_directories(root / "one/dir");
    std::filesystem::create_directories(root / "two/dir");  // a folder is never a command
    std::filesystem::create_symlink(root / "two/tool", root / "one/link");

    const auto own = root / "own";
    const std::string one = (root / "one").string();
    const std::string two = (root / "two").string();
    struct Case {
        std::string command;
        std::optional<std::string> path;
        std::optional<std::filesystem::path> expected;
    };
    // A command containing a slash is never searched: it is taken against the own folder, as own /
    // "./here" shows, or kept when absolute. Empty and relative PATH entries are skipped, a
    // non-executable file or a folder is passed over, and a symbolic link is returned as the link
    // path, not its target.
    const Case cases[] = {
        {"tool", one + ":" + two, root / "one/tool"},
        {"tool", two + ":" + one, root / "two/tool"},
        {"data", one + ":" + two, root / "two/data"},  // not executable in one: skipped
        {"dir", one + ":" + two, std::nullopt},
        {"link", one, root / "one/link"},
        {"tool", std::nullopt, std::nullopt},  // no PATH: no folders
        {"tool", "", std::nullopt},
        {"here", "", std::nullopt},  // an empty entry is passed over, not taken as our folder
        {"here", one + "::" + two, std::nullopt},
        {"local", "bin:" + one, std::nullopt},  // a relative entry too
        {"tool", "bin:.:" + two, root / "two/tool"},
        {"bin/local", one, own / "bin/local"},  // a path is not searched
        {"./here", one, own / "./here"},
        {"tool/", one, std::nullopt},
        {(root / "one/tool").string(), std::nullopt, root / "one/tool"},
        {(root / "one/data").string(), one, std::nullopt},
        {(root / "one/dir").string(), one, std::nullopt},
        {"", one, std::nullopt},
    };
    for (const auto& c : cases) {
        // An empty optional stands for PATH being unset.
        std::optional<std::string_view> path;
        if (c.path)
            path = *c.path;
        EXPECT_EQ(resolve_command(c.command, path, own), c.expected)
            << c.command << " PATH=" << c.path.value_or("<unset>");
    }
    // Without a folder of our own, a relative path finds nothing; absolute ones still do.
    EXPECT_EQ(resolve_command("bin/local", one, {}), std::nullopt);
    EXPECT_EQ(resolve_command((own / "here").string(), one, {}), own / "here");
}

// The lookup every caller uses (programs, the browser, the opener): this program's PATH and
// working folder, read at each call.
TEST(ProcessSearch, FindExecutableReadsOurPathAndFolderAndSurvivesAFolderGone)
{
    test::TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    for (const auto& file : {bin / "tool", dir.path() / "here"}) {
        test::write_file(file, "#!/bin/sh\n");
        ::chmod(file.c_str(), 0755);
    }
    // PATH holds bin, "." and an empty entry; only bin is an absolute folder.
    test::ScopedEnv path("PATH", bin.string() + ":.:");

    const auto before = std::filesystem::current_path();
    // This changes the working folder of the whole process; it is restored before any check so a
    // failure cannot leave it changed.
    std::filesystem::current_path(dir.path());
    auto bare = find_executable("tool");
    auto relative = find_executable("bin/tool");
    auto in_dot = find_executable("here");  // only in ".", which is never searched
    // A working folder that was removed cannot be read: the bare name is still found on the
    // absolute entry, and the relative path finds nothing (it is never taken against "/").
    const auto gone = dir.path() / "gone";
    std::filesystem::create_directories(gone / "bin");
    std::filesystem::copy_file(bin / "tool", gone / "bin/tool");
    std::filesystem::current_path(gone);
    // The process is now in a folder that no longer exists.
    std::filesystem::remove_all(gone);
    auto bare_without_folder = find_executable("tool");
    auto relative_without_folder = find_executable("bin/tool");
    std::filesystem::current_path(before);

    EXPECT_EQ(bare, bin / "tool");
    ASSERT_TRUE(relative);
    // Compared by equivalence, since only the file found matters, not how its path is spelt.
    EXPECT_TRUE(std::filesystem::equivalent(*relative, bin / "tool"));
    EXPECT_EQ(in_dot, std::nullopt);
    EXPECT_EQ(bare_without_folder, bin / "tool");
    EXPECT_EQ(relative_without_folder, std::nullopt);
    {
        // With PATH unset nothing is searched, even though bin holds the tool.
        test::ScopedEnv no_path("PATH", std::nullopt);
        EXPECT_EQ(find_executable("tool"), std::nullopt);
    }
}

TEST(ProcessEnvironment, SetAndRemoveEntries)
{
    std::vector<std::string> env{"A=1", "AB=2", "A=3", "B=x=y"};
    // Setting A rewrites the first A= entry and removes the later duplicate A=3; AB=2 stays
    // because names are matched up to the '='.
    set_env_entry(env, "A", "new");
    EXPECT_EQ(env, (std::vector<std::string>{"A=new", "AB=2", "B=x=y"}));
    // A new name is appended at the end, and an empty value still gives an entry, C=.
    set_env_entry(env, "C", "");
    remove_env_entry(env, "B");
    EXPECT_EQ(env, (std::vector<std::string>{"A=new", "AB=2", "C="}));
}

}  // namespace
}  // namespace qm::platform
