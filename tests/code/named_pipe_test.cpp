// A named pipe in the picked folder with a writer blocked on it, waiting for its reader: no tool
// opens the pipe, so the writer stays blocked and its data reaches the reader that is meant to
// read it, whole.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "code/tools.h"
#include "core/strict_json.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;

void ignore_signal(int) {}

// A child process writing "data" into a named pipe: it blocks in open(2) until a reader opens
// the pipe, then writes and ends. Whether it is still blocked is asked with SIGUSR1, which
// interrupts a blocked open (the child reports 'w' and opens again), while a child whose open
// already returned has reported 'o': the answer does not depend on timing.
class BlockedWriter {
public:
    explicit BlockedWriter(const fs::path& pipe) : m_pipe(pipe)
    {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            struct sigaction action {};
            action.sa_handler = ignore_signal;  // no SA_RESTART: a blocked open ends with EINTR
            ::sigemptyset(&action.sa_mask);
            ::sigaction(SIGUSR1, &action, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            for (;;) {
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 && errno == EINTR) {
                    (void)!::write(report[1], "w", 1);
                    continue;
                }
                if (fd < 0)
                    ::_exit(2);
                (void)!::write(report[1], "o", 1);
                ::_exit(::write(fd, "data", 4) == 4 ? 0 : 3);
            }
        }
        ::close(report[1]);
        m_report = report[0];
    }
    ~BlockedWriter()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_report >= 0)
            ::close(m_report);
    }
    BlockedWriter(const BlockedWriter&) = delete;
    BlockedWriter& operator=(const BlockedWriter&) = delete;

    bool started() const { return m_pid > 0 && m_report >= 0; }

    // Waits until the child sleeps in its open of the pipe. False when that cannot be seen here.
    bool wait_until_blocked() const
    {
        return test::eventually([&] { return sleeps_in_open(); }, std::chrono::seconds(60));
    }

    // Whether the child's open is still waiting for a reader (the child must be blocked in it).
    bool still_blocked() const
    {
        ::kill(m_pid, SIGUSR1);
        char answer = 0;
        ssize_t n;
        do
            n = ::read(m_report, &answer, 1);
        while (n < 0 && errno == EINTR);
        return n == 1 && answer == 'w';
    }

    // Opens the pipe as its reader and reads to its end; the child then ends with status 0.
    std::string read_all_and_reap()
    {
        std::string bytes;
        const int fd = ::open(m_pipe.c_str(), O_RDONLY | O_CLOEXEC);  // the writer is there: no wait
        if (fd < 0)
            return "open failed";
        char buffer[64];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            bytes += " (writer status " + std::to_string(status) + ")";
        return bytes;
    }

private:
    // The child sleeps (state S) inside openat: the only wait there is the pipe's wait for a reader.
    bool sleeps_in_open() const
    {
        const std::string proc = "/proc/" + std::to_string(m_pid);
        const std::string stat = test::read_file(proc + "/stat");
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S')
            return false;
        const std::string call = test::read_file(proc + "/syscall");
        return call.starts_with(std::to_string(SYS_openat) + ' ')
            || test::read_file(proc + "/wchan") == "wait_for_partner";
    }

    fs::path m_pipe;
    pid_t m_pid = -1;
    int m_report = -1;
};

class NamedPipe : public ::testing::Test {
protected:
    NamedPipe()
    {
        fs::create_directories(project);
        folder = Folder{"fabcdefgh", "project", fs::canonical(project).string()};
    }
    // The outcome as compact JSON, or "code/detail".
    std::string outcome(std::string_view name, const Json& args)
    {
        OutputSink sink = [](std::string_view) {};
        auto result = run_code_tool(data, folder, "s1", name, args, default_shell(), stop, sink);
        if (result)
            return json::write_compact(*result);
        std::string text = to_string(result.error().code);
        if (result.error().detail)
            text += std::string("/") + to_string(*result.error().detail);
        return text;
    }

    test::TempHome home;
    fs::path data = home.data_home() / "qm-data";
    fs::path project = home.home() / "project";
    Folder folder;
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(NamedPipe, NoToolOpensANamedPipeItsWriterWaitsOn)
{
    struct Case {
        const char* tool;
        Json args;
        const char* pipe;  // the file the session changed, then replaced by a named pipe
        const char* expected;
    };
    const Case cases[] = {
        {"read", {{"path", "p.txt"}}, "p.txt", "coding_command_failed/not_a_file"},
        {"write", {{"path", "p.txt"}, {"content", "new\n"}}, "p.txt", "coding_command_failed/not_a_file"},
        {"edit",
         {{"path", "p.txt"}, {"oldText", "old"}, {"newText", "new"}},
         "p.txt",
         "coding_command_failed/not_a_file"},
        // A plain folder: the checkpoint holds the copy of "p.txt", now a pipe, shown as binary.
        {"changes", Json::object(), "p.txt",
         R"({"files":[{"path":"p.txt","status":"modified","added":0,"removed":0}],)"
         R"("diff":"diff --git a/p.txt b/p.txt\nBinary files differ\n"})"},
        {"search", {{"pattern", "data"}}, "p.txt", R"("note.txt:1:data here")"},
        {"search", {{"pattern", "data"}, {"path", "p.txt"}}, "p.txt", R"("")"},
        {"list", Json::object(), "p.txt", R"("note.txt\np.txt")"},
        // The walks read each folder's ignore file.
        {"list", Json::object(), ".gitignore", R"(".gitignore\nnote.txt")"},
        {"search", {{"pattern", "data"}}, ".gitignore", R"("note.txt:1:data here")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + json::write_compact(c.args) + " with " + c.pipe);
        fs::remove_all(project);
        fs::remove_all(data);
        fs::create_directories(project);
        test::write_file(project / "note.txt", "data here\n");
        test::write_file(project / c.pipe, "old\n");
        ASSERT_EQ(outcome("write", {{"path", c.pipe}, {"content", "new\n"}}).substr(0, 8), R"({"added")");
        fs::remove(project / c.pipe);
        ASSERT_EQ(::mkfifo((project / c.pipe).c_str(), 0600), 0);

        BlockedWriter writer(project / c.pipe);
        ASSERT_TRUE(writer.started());
        if (!writer.wait_until_blocked())
            GTEST_SKIP() << "/proc does not show where the writer waits";
        EXPECT_EQ(outcome(c.tool, c.args), c.expected);
        ASSERT_TRUE(writer.still_blocked()) << "the tool opened the pipe and released its writer";
        ASSERT_TRUE(writer.wait_until_blocked());
        EXPECT_EQ(writer.read_all_and_reap(), "data");
    }
}

}  // namespace
}  // namespace qm::code
