#include "code/check/undo_plan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/folder_handle.h"
#include "tests/code/code_support.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;

class Journal : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(m_root); }
    int root() const { return m_handle.get(); }
    std::map<std::string, std::string> tree() const { return test_support::tree_of(m_root); }

    qm::test::TempDir m_dir;
    fs::path m_root = m_dir.path() / "root";
    platform::Fd m_handle = [this] {
        fs::create_directories(m_root);
        return platform::open_folder(m_root).value();
    }();
};

TEST_F(Journal, RemovesFilesWithTheFoldersTheyLeaveEmptyNeverTheRootAndPutsThemBack)
{
    qm::test::write_file(m_root / "x/y/z.txt", "z");
    qm::test::write_file(m_root / "x/keep.txt", "k");
    fs::permissions(m_root / "x", fs::perms(0750));
    fs::permissions(m_root / "x/y/z.txt", fs::perms(0600));
    const auto before = tree();

    UndoJournal journal(root());
    EXPECT_EQ(journal.remove_file("x/y/z.txt"), RemoveOutcome::removed);
    EXPECT_FALSE(fs::exists(m_root / "x/y"));
    EXPECT_TRUE(fs::exists(m_root / "x/keep.txt"));
    EXPECT_EQ(journal.remove_file("x/keep.txt"), RemoveOutcome::removed);
    EXPECT_FALSE(fs::exists(m_root / "x"));
    EXPECT_TRUE(fs::exists(m_root));
    EXPECT_EQ(journal.remove_file("missing"), RemoveOutcome::absent);
    EXPECT_FALSE(something_stands_at(root(), "x/y/z.txt"));

    EXPECT_TRUE(journal.roll_back());
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(fs::status(m_root / "x").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(m_root / "x/y/z.txt").permissions(), fs::perms(0600));
}

TEST_F(Journal, NeverFollowsALinkNorRemovesAFolder)
{
    fs::create_directories(m_root / "empty");
    qm::test::write_file(m_dir.path() / "outside/f.txt", "keep");
    fs::create_directory_symlink(m_dir.path() / "outside", m_root / "out");
    fs::create_directory_symlink(m_root / "empty", m_root / "in");
    UndoJournal journal(root());

    // A link standing where a folder was is not walked through, inside or out.
    qm::test::write_file(m_root / "empty/gone.txt", "x");
    EXPECT_EQ(journal.remove_file("in/gone.txt"), RemoveOutcome::absent);
    EXPECT_TRUE(fs::exists(m_root / "empty/gone.txt"));
    EXPECT_EQ(journal.remove_file("out/f.txt"), RemoveOutcome::absent);
    EXPECT_EQ(qm::test::read_file(m_dir.path() / "outside/f.txt"), "keep");
    EXPECT_FALSE(something_stands_at(root(), "out/f.txt"));
    // A folder in the file's place is left to the removals that empty it.
    EXPECT_EQ(journal.remove_file("empty"), RemoveOutcome::absent);
    EXPECT_TRUE(fs::is_directory(m_root / "empty"));
    EXPECT_TRUE(something_stands_at(root(), "empty"));
    // A copy written over a link replaces the link, never its target.
    EXPECT_EQ(journal.write_copy({"out", "mine\n"}), WriteOutcome::written);
    EXPECT_EQ(qm::test::read_file(m_root / "out"), "mine\n");
    EXPECT_EQ(qm::test::read_file(m_dir.path() / "outside/f.txt"), "keep");
}

// What undo replaces goes back as the kind of entry it was: a file with its bits, a link with
// its target, a named pipe, or nothing (with the folders made for it gone again).
TEST_F(Journal, PutsBackEveryKindOfEntryItReplaced)
{
    qm::test::write_file(m_root / "file.txt", "old\n");
    fs::permissions(m_root / "file.txt", fs::perms(0604));
    fs::create_symlink("file.txt", m_root / "link");
    const auto before = tree();  // (a named pipe would hold the tree's reader up)
    ASSERT_EQ(::mkfifo((m_root / "pipe").c_str(), 0640), 0);

    UndoJournal journal(root());
    EXPECT_EQ(journal.write_copy({"file.txt", "old\n"}), WriteOutcome::unchanged);
    EXPECT_EQ(journal.write_copy({"file.txt", "new\n"}), WriteOutcome::written);
    EXPECT_EQ(journal.remove_file("link"), RemoveOutcome::removed);
    EXPECT_EQ(journal.write_copy({"pipe", "bytes\n"}), WriteOutcome::written);
    EXPECT_EQ(journal.write_copy({"made/deep/new.txt", "n\n"}), WriteOutcome::written);
    ASSERT_TRUE(journal.keep("git.txt"));
    qm::test::write_file(m_root / "git.txt", "written by another program\n");

    EXPECT_TRUE(journal.roll_back());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(m_root / "pipe")));
    EXPECT_EQ(fs::symlink_status(m_root / "pipe").permissions(), fs::perms(0640));
    fs::remove(m_root / "pipe");
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(fs::status(m_root / "file.txt").permissions(), fs::perms(0604));
}

}  // namespace
}  // namespace qm::code
