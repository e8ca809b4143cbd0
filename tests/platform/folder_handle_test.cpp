#include "platform/folder_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

struct stat stat_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// A folder "in" with a file, a subfolder and links, beside a folder "out" that nothing below
// "in" may reach.
class Below : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(m_dir.path() / "in/sub/f.txt", "inside");
        write_file(m_dir.path() / "out/secret.txt", "outside");
        fs::create_directory_symlink(m_dir.path() / "out", m_dir.path() / "in/abs_out");
        fs::create_directory_symlink("../out", m_dir.path() / "in/rel_out");
        fs::create_symlink("../../out/secret.txt", m_dir.path() / "in/sub/to_secret");
        fs::create_symlink("f.txt", m_dir.path() / "in/sub/to_f");
        auto folder = open_folder(m_dir.path() / "in");
        ASSERT_TRUE(folder);
        m_in = std::move(*folder);
    }
    fs::path out() const { return m_dir.path() / "out"; }

    TempDir m_dir;
    Fd m_in;
};

using Opener = std::function<std::expected<Fd, int>(int, std::string_view, int, mode_t)>;

TEST_F(Below, NeitherTheKernelsResolutionNorTheWalkLeavesTheFolder)
{
    const std::pair<const char*, Opener> openers[] = {
        {"openat2", [](int f, std::string_view p, int fl, mode_t m) { return open_below(f, p, fl, m); }},
        {"walk", [](int f, std::string_view p, int fl, mode_t m) { return open_below_by_walk(f, p, fl, m); }},
    };
    for (const auto& [label, open] : openers) {
        SCOPED_TRACE(label);
        auto inside = open(m_in.get(), "sub/f.txt", O_RDONLY, 0);
        ASSERT_TRUE(inside);
        EXPECT_EQ(read_open_file(inside->get()).value(), "inside");
        auto itself = open(m_in.get(), "", O_RDONLY | O_DIRECTORY, 0);
        ASSERT_TRUE(itself);
        EXPECT_EQ(stat_of(m_dir.path() / "in").st_ino, [&] {
            struct stat info {};
            ::fstat(itself->get(), &info);
            return info.st_ino;
        }());

        for (const char* escape : {"abs_out/secret.txt", "rel_out/secret.txt", "sub/to_secret", "../out/secret.txt",
                                   "sub/../../out/secret.txt"}) {
            auto got = open(m_in.get(), escape, O_RDONLY, 0);
            ASSERT_FALSE(got) << escape;
            EXPECT_TRUE(got.error() == EXDEV || got.error() == ELOOP) << escape << ": " << got.error();
        }
        // Creating through a link to the outside makes nothing there.
        EXPECT_FALSE(open(m_in.get(), "abs_out/new.txt", O_WRONLY | O_CREAT, 0644));
        EXPECT_FALSE(fs::exists(out() / "new.txt"));
        // O_PATH | O_NOFOLLOW reaches a link itself, wherever it points.
        auto link = open(m_in.get(), "sub/to_secret", O_PATH | O_NOFOLLOW, 0);
        ASSERT_TRUE(link);
    }
    // A link that stays inside: the kernel follows it, the walk follows no link at all.
    auto followed = open_below(m_in.get(), "sub/to_f", O_RDONLY);
    ASSERT_TRUE(followed);
    EXPECT_EQ(read_open_file(followed->get()).value(), "inside");
    EXPECT_EQ(open_below_by_walk(m_in.get(), "sub/to_f", O_RDONLY).error(), ELOOP);
}

TEST_F(Below, FoldersAreMadeOnlyInsideAndStatSeesALinkItself)
{
    auto made = make_folders_below(m_in.get(), "a/b/c");
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(m_dir.path() / "in/a/b/c"));
    ASSERT_TRUE(replace_file_at(made->get(), "g.txt", "made"));
    EXPECT_EQ(read_file(m_dir.path() / "in/a/b/c/g.txt"), "made");

    EXPECT_FALSE(make_folders_below(m_in.get(), "abs_out/x/y"));
    EXPECT_FALSE(make_folders_below(m_in.get(), "rel_out/x"));
    EXPECT_FALSE(fs::exists(out() / "x"));

    auto link = stat_below(m_in.get(), "sub/to_secret");
    ASSERT_TRUE(link);
    EXPECT_TRUE(S_ISLNK(link->st_mode));
    EXPECT_EQ(stat_below(m_in.get(), "sub/none").error(), ENOENT);
}

TEST_F(Below, ReplacingKeepsPermissionBitsAndReplacesTheEntryItself)
{
    auto sub = open_folder_below(m_in.get(), "sub");
    ASSERT_TRUE(sub);
    const fs::path file = m_dir.path() / "in/sub/f.txt";
    for (mode_t mode : {0640, 0755, 0600, 04750}) {
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_TRUE(replace_file_at(sub->get(), "f.txt", "text " + std::to_string(mode)));
        EXPECT_EQ(stat_of(file).st_mode & 07777, mode);
        EXPECT_EQ(read_file(file), "text " + std::to_string(mode));
    }

    // A new file gets 0666 less the umask.
    const mode_t umask_now = ::umask(022);
    ASSERT_TRUE(replace_file_at(sub->get(), "new.txt", "n"));
    ::umask(umask_now);
    EXPECT_EQ(stat_of(m_dir.path() / "in/sub/new.txt").st_mode & 07777, 0644u);

    // A hard-linked file gets a new inode: its other name keeps the old bytes.
    ASSERT_EQ(::link(file.c_str(), (m_dir.path() / "in/hard.txt").c_str()), 0);
    const ino_t before = stat_of(file).st_ino;
    ASSERT_TRUE(replace_file_at(sub->get(), "f.txt", "after"));
    EXPECT_NE(stat_of(file).st_ino, before);
    EXPECT_EQ(read_file(m_dir.path() / "in/hard.txt"), "text 2536");  // 04750

    // A link in the name's place is replaced by the file; what it pointed at is untouched.
    ASSERT_TRUE(replace_file_at(sub->get(), "to_secret", "replaced"));
    EXPECT_FALSE(fs::is_symlink(m_dir.path() / "in/sub/to_secret"));
    EXPECT_EQ(read_file(out() / "secret.txt"), "outside");

    // A folder in the name's place is refused before anything is written.
    EXPECT_EQ(replace_file_at(m_in.get(), "sub", "x").error(), EISDIR);

    // Nothing but the named files is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir.path() / "in/sub"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "new.txt", "to_f", "to_secret"}));
}

TEST_F(Below, RemovalTellsFoldersFromFilesAndLinks)
{
    fs::create_directory(m_dir.path() / "in/empty");
    // A link standing where a folder is expected is never removed as a folder, and what it points
    // at stays.
    EXPECT_EQ(remove_empty_folder_at(m_in.get(), "abs_out").error(), ENOTDIR);
    EXPECT_TRUE(fs::is_symlink(m_dir.path() / "in/abs_out"));
    EXPECT_EQ(remove_empty_folder_at(m_in.get(), "sub").error(), ENOTEMPTY);
    EXPECT_TRUE(remove_empty_folder_at(m_in.get(), "empty"));
    EXPECT_FALSE(fs::exists(m_dir.path() / "in/empty"));

    EXPECT_EQ(remove_file_at(m_in.get(), "sub").error(), EISDIR);
    EXPECT_TRUE(remove_file_at(m_in.get(), "rel_out"));
    EXPECT_FALSE(fs::exists(m_dir.path() / "in/rel_out"));
    EXPECT_EQ(read_file(out() / "secret.txt"), "outside");
}

TEST(SplitLastName, CutsBeforeTheLastName)
{
    EXPECT_EQ(split_last_name("a/b/c").parent, "a/b");
    EXPECT_EQ(split_last_name("a/b/c").name, "c");
    EXPECT_EQ(split_last_name("c").parent, "");
    EXPECT_EQ(split_last_name("c").name, "c");
}

TEST(OwnTemporaryName, IsExactlyThePatternThisProgramMakes)
{
    for (const char* name : {".qm-0123456789abcdef.tmp", ".qm-ffffffffffffffff.tmp"})
        EXPECT_TRUE(is_own_temporary_name(name)) << name;
    for (const char* name : {".qm-0123456789ABCDEF.tmp", ".qm-0123456789abcde.tmp", ".qm-0123456789abcdef0.tmp",
                             ".qm-0123456789abcdeg.tmp", "qm-0123456789abcdef.tmp", ".qm-0123456789abcdef.tmp~",
                             ".qm-0123456789abcdef.txt", "x.qm-0123456789abcdef.tmp", ".qm-.tmp", ""})
        EXPECT_FALSE(is_own_temporary_name(name)) << name;
}

}  // namespace
}  // namespace qm::platform
