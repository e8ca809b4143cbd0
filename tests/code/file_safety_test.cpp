// The file tools under the conditions a user's work must survive: the program killed while it
// writes and a write that fails halfway.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "code/check/checkpoints.h"
#include "code/file_tools.h"
#include "core/strict_json.h"
#include "tests/code/code_support.h"
#include "tests/support/as_user.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;

std::string lines_of(char c, std::size_t lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines; ++i)
        text += std::string(999, c) + '\n';
    return text;
}

class FileSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir.path() / "root");
        m_context.root = fs::canonical(m_dir.path() / "root");
        m_target = CheckpointTarget{m_dir.path() / "data/code-checkpoints", "s1",
                                    Folder{"f12345678", "root", m_context.root.string()}};
    }
    std::string get(const std::string& name) { return qm::test::read_file(m_context.root / name); }

    // Runs the body in a child process and gives its exit status.
    template <class Body> int in_child(Body body)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            body();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }

    qm::test::TempDir m_dir;
    ToolContext m_context;
    CheckpointTarget m_target;
};

// A child writes a 500 KB file through the write tool over and over, alternating two contents,
// and is killed at a random moment; the file must then hold one of the contents whole.
TEST_F(FileSafety, AKillDuringAWriteLeavesTheOldFileOrTheNewOneWhole)
{
    const std::string first = lines_of('a', 500);
    const std::string second = lines_of('b', 500);
    qm::test::write_file(m_context.root / "big.txt", first);
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 80; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            (void)!::write(ready[1], "r", 1);
            for (bool flip = false;; flip = !flip)
                (void)write_file_tool(m_context, "big.txt", flip ? first : second, m_target);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // The kill's moment is what varies: anywhere in the first few writes.
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 30000)(random));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const std::string now = get("big.txt");
        ASSERT_TRUE(now == first || now == second) << "round " << round << ": " << now.size() << " bytes";
    }
}

// A write that fails halfway (the file size limit stands in for a full disk) reports
// write_failed and leaves the old file, or no file, and no temporary file.
TEST_F(FileSafety, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile)
{
    // The old file is small enough for the checkpoint's copy of it to pass the limit.
    const std::string old_text = lines_of('o', 100);
    qm::test::write_file(m_context.root / "big.txt", old_text);
    ASSERT_EQ(::chmod((m_context.root / "big.txt").c_str(), 0640), 0);
    const int status = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{200000, 200000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const CodeError write_failed{ResultCode::coding_command_failed, ResultCode::write_failed};
        auto over = write_file_tool(m_context, "big.txt", lines_of('n', 400), m_target);
        auto fresh = write_file_tool(m_context, "dir/new.txt", lines_of('n', 400), m_target);
        ::_exit(!over && over.error() == write_failed && !fresh && fresh.error() == write_failed ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(get("big.txt") == old_text);
    EXPECT_EQ(fs::status(m_context.root / "big.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : test_support::tree_of(m_context.root))
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"big.txt", "dir"}));
}

TEST_F(FileSafety, WritesKeepPermissionsAndReplaceAFileAtItsResolvedPlace)
{
    qm::test::write_file(m_context.root / "run.sh", "#!/bin/sh\n");
    fs::permissions(m_context.root / "run.sh", fs::perms(0750), fs::perm_options::replace);
    ASSERT_TRUE(write_file_tool(m_context, "run.sh", "#!/bin/sh\ntrue\n", m_target));
    EXPECT_EQ(fs::status(m_context.root / "run.sh").permissions(), fs::perms(0750));
    ASSERT_TRUE(edit_file_tool(m_context, "run.sh", "true", "false", false, m_target));
    EXPECT_EQ(fs::status(m_context.root / "run.sh").permissions(), fs::perms(0750));
    // Undo puts the recorded text back into the same kind of file.
    ASSERT_TRUE(undo_changes(m_target, m_context));
    EXPECT_EQ(get("run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(m_context.root / "run.sh").permissions(), fs::perms(0750));

    // Through a link that stays inside, the file it points at is written and the link stays.
    qm::test::write_file(m_context.root / "real/a.txt", "a\n");
    fs::create_symlink("real/a.txt", m_context.root / "alias.txt");
    ASSERT_TRUE(write_file_tool(m_context, "alias.txt", "b\n", m_target));
    EXPECT_TRUE(fs::is_symlink(m_context.root / "alias.txt"));
    EXPECT_EQ(get("real/a.txt"), "b\n");

    // A hard-linked file keeps its links: both names hold the new text, and undo's restore too.
    qm::test::write_file(m_context.root / "h1.txt", "one\n");
    fs::create_hard_link(m_context.root / "h1.txt", m_context.root / "h2.txt");
    ASSERT_TRUE(write_file_tool(m_context, "h1.txt", "two\n", m_target));
    EXPECT_EQ(get("h1.txt"), "two\n");
    EXPECT_EQ(get("h2.txt"), "two\n");
    ASSERT_TRUE(undo_changes(m_target, m_context));
    EXPECT_EQ(get("h2.txt"), "one\n");
    EXPECT_EQ(fs::hard_link_count(m_context.root / "h1.txt"), 2u);
}

// As the program's ordinary user: the write tool refuses the user's read-only file with
// write_failed and changes nothing, and undo puts a file back into a folder made read-only since
// (the file itself is writable, so it is written in place).
TEST_F(FileSafety, AsAnOrdinaryUserAReadOnlyFileIsRefusedAndUndoWritesIntoAReadOnlyFolder)
{
    std::string why;
    auto accounts = qm::test::test_accounts(&why);
    if (!accounts)
        GTEST_SKIP() << why;
    const qm::test::TestUser user = accounts->user;
    qm::test::open_to_everyone(m_dir.path());
    for (const fs::path& folder : {m_context.root, m_dir.path() / "data"}) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
    }
    const std::string told = qm::test::run_as(user, [&] {
        qm::test::write_file(m_context.root / "mine.txt", "mine\n");
        fs::permissions(m_context.root / "mine.txt", fs::perms(0444), fs::perm_options::replace);
        qm::test::write_file(m_context.root / "ro/notes.txt", "before\n");
        const CodeError write_failed{ResultCode::coding_command_failed, ResultCode::write_failed};
        auto refused = write_file_tool(m_context, "mine.txt", "changed\n", m_target);
        auto written = write_file_tool(m_context, "ro/notes.txt", "after\n", m_target);
        fs::permissions(m_context.root / "ro", fs::perms(0555), fs::perm_options::replace);
        auto undone = undo_changes(m_target, m_context);
        fs::permissions(m_context.root / "ro", fs::perms(0755), fs::perm_options::replace);
        return std::string(!refused && refused.error() == write_failed ? "refused" : "not refused")
            + (written ? " written" : " not written") + (undone ? " undone" : " not undone");
    });
    EXPECT_EQ(told, "refused written undone");
    EXPECT_EQ(get("mine.txt"), "mine\n");
    EXPECT_EQ(get("ro/notes.txt"), "before\n");
}

}  // namespace
}  // namespace qm::code
