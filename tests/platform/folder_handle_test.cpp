#include "platform/folder_handle.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/own_temporaries.h"
#include "tests/support/as_user.h"
#include "tests/support/test_support.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::TestUser;
using test::write_file;

struct stat stat_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// "ok", or the errno replace_file_at answered, or why the folder could not be opened.
std::string replace_in(const fs::path& folder, const std::string& name, std::string_view bytes)
{
    auto handle = open_folder(folder);
    if (!handle)
        return std::string("open folder: ") + std::strerror(handle.error());
    auto replaced = replace_file_at(handle->get(), name, bytes);
    return replaced ? "ok" : std::strerror(replaced.error());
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

TEST_F(Below, ReplacingKeepsPermissionBitsAndLinksAndReplacesALinkItself)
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

    // A file of one link gets a new inode (a kill finds the old bytes or the new ones whole); a
    // hard-linked file is written in place: it keeps its inode, and its other name sees the bytes.
    ino_t before = stat_of(file).st_ino;
    ASSERT_TRUE(replace_file_at(sub->get(), "f.txt", "renamed"));
    EXPECT_NE(stat_of(file).st_ino, before);
    ASSERT_EQ(::link(file.c_str(), (m_dir.path() / "in/hard.txt").c_str()), 0);
    before = stat_of(file).st_ino;
    ASSERT_TRUE(replace_file_at(sub->get(), "f.txt", "after"));
    EXPECT_EQ(stat_of(file).st_ino, before);
    EXPECT_EQ(stat_of(file).st_nlink, 2u);
    EXPECT_EQ(read_file(m_dir.path() / "in/hard.txt"), "after");
    ASSERT_TRUE(replace_file_at(sub->get(), "f.txt", "short"));
    EXPECT_EQ(read_file(m_dir.path() / "in/hard.txt"), "short");

    // A link in the name's place is replaced by the file; what it pointed at is untouched.
    ASSERT_TRUE(replace_file_at(sub->get(), "to_secret", "replaced"));
    EXPECT_FALSE(fs::is_symlink(m_dir.path() / "in/sub/to_secret"));
    EXPECT_EQ(read_file(out() / "secret.txt"), "outside");

    // A folder in the name's place is refused before anything is written.
    EXPECT_EQ(replace_file_at(m_in.get(), "sub", "x").error(), EISDIR);

    // Nothing but the named files is left in the folder.
    EXPECT_EQ(names_in(m_dir.path() / "in/sub"), (std::vector<std::string>{"f.txt", "new.txt", "to_f", "to_secret"}));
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

// A new file gets its name straight from the unnamed file it was written as: the folder never
// shows another name, which a kill could leave behind.
TEST_F(Below, ANewFileShowsNoOtherNameOnTheWay)
{
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    const Fd watch_owner(events);
    ASSERT_GE(::inotify_add_watch(events, (m_dir.path() / "in").c_str(), IN_CREATE | IN_MOVED_TO), 0);
    ASSERT_TRUE(replace_file_at(m_in.get(), "fresh.txt", "fresh"));
    EXPECT_EQ(read_file(m_dir.path() / "in/fresh.txt"), "fresh");
    std::vector<std::string> named;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(events, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            named.emplace_back(event->len > 0 ? event->name : "");
            at += sizeof(inotify_event) + event->len;
        }
    }
    EXPECT_EQ(named, std::vector<std::string>{"fresh.txt"});
}

// Leftovers of a killed run are removed at the folder's first write; names only like them, and
// a temporary name a write of this process has in flight, stay.
TEST_F(Below, LeftoverTemporariesGoAndEverythingElseStays)
{
    const fs::path folder = m_dir.path() / "in/sub";
    const TemporaryName in_flight;
    for (const std::string& name :
         std::vector<std::string>{".qm-0123456789abcdef.tmp", ".qm-0123456789ABCDEF.tmp", "a.qm-0123456789abcdef.tmp",
                                  ".qm-0123456789abcdef.tmp.orig", ".qm-0123456789abcde.tmp", in_flight.text()})
        write_file(folder / name, "kept");
    fs::create_directory(folder / ".qm-fedcba9876543210.tmp");
    auto sub = open_folder_below(m_in.get(), "sub");
    ASSERT_TRUE(sub);
    ASSERT_TRUE(replace_file_at(sub->get(), "f.txt", "written"));
    std::vector<std::string> expected{".qm-0123456789ABCDEF.tmp",
                                      ".qm-0123456789abcde.tmp",
                                      ".qm-0123456789abcdef.tmp.orig",
                                      ".qm-fedcba9876543210.tmp",
                                      "a.qm-0123456789abcdef.tmp",
                                      "f.txt",
                                      in_flight.text(),
                                      "to_f",
                                      "to_secret"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder), expected);
}

// The program's user ("qmtest") writes beside a collaborator ("qmpeer", both in "qmshare"): the
// file must stay what it was for everyone, or the write be refused with nothing changed.
class AsUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        auto accounts = test::test_accounts(&why);
        if (!accounts || !accounts->peer)
            GTEST_SKIP() << (why.empty() ? "needs a second account, which only a run as root makes" : why);
        m_user = accounts->user;
        m_peer = *accounts->peer;
        m_share = *accounts->shared_group;
        test::open_to_everyone(m_dir.path());
    }

    // Gives the path the owner, group and mode.
    static void set(const fs::path& path, uid_t owner, gid_t group, mode_t mode)
    {
        ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    TempDir m_dir;
    TestUser m_user;
    TestUser m_peer;
    gid_t m_share = 0;
};

TEST_F(AsUser, AFileKeepsOwnerGroupModeOrIsRefused)
{
    enum class Outcome { renamed, in_place, refused };
    struct Case {
        const char* label;
        bool peers_folder;  // else the user's
        bool shared_folder_group;
        mode_t folder_mode;
        bool peers_file;
        bool shared_file_group;
        mode_t file_mode;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a collaborator's group file in a shared folder", true, true, 0770, true, true, 0660, Outcome::in_place},
        {"a collaborator's group file in a set-group-id folder", true, true, 02775, true, true, 0660,
         Outcome::in_place},
        {"the user's own file of the shared group", false, false, 0755, false, true, 0664, Outcome::renamed},
        {"the user's own set-user-id program", false, false, 0755, false, false, 04755, Outcome::renamed},
        {"the user's own set-user-id program in a folder the user may not write", false, false, 0555, false, false,
         04755, Outcome::in_place},
        {"the user's own read-only file", false, false, 0755, false, false, 0444, Outcome::refused},
        {"the user's file in a folder the user may not write", false, false, 0555, false, false, 0644,
         Outcome::in_place},
        {"another's open file in a sticky folder", true, false, 01777, true, false, 0666, Outcome::in_place},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = m_dir.path() / c.label;
        const fs::path file = folder / "f.txt";
        write_file(file, "old\n");
        const TestUser& file_owner = c.peers_file ? m_peer : m_user;
        const TestUser& folder_owner = c.peers_folder ? m_peer : m_user;
        set(file, file_owner.uid, c.shared_file_group ? m_share : file_owner.gid, c.file_mode);
        set(folder, folder_owner.uid, c.shared_folder_group ? m_share : folder_owner.gid, c.folder_mode);
        const struct stat before = stat_of(file);

        const std::string answer = test::run_as(m_user, [&] { return replace_in(folder, "f.txt", "new\n"); });
        const struct stat after = stat_of(file);
        if (c.outcome == Outcome::refused) {
            EXPECT_EQ(answer, std::strerror(EACCES));
            EXPECT_EQ(read_file(file), "old\n");
        } else {
            EXPECT_EQ(answer, "ok");
            EXPECT_EQ(read_file(file), "new\n");
            EXPECT_EQ(after.st_ino != before.st_ino, c.outcome == Outcome::renamed);
        }
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"f.txt"});
    }
}

// The kernel's form of a POSIX ACL (system.posix_acl_access / _default): owner, a named user,
// owning group, mask and others, each with read (4) and write (2) bits.
std::string acl_of(mode_t owner, uid_t named_user, mode_t named, mode_t group, mode_t mask, mode_t other)
{
    std::string acl;
    const auto put = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        acl.append(reinterpret_cast<const char*>(&tag), 2);
        acl.append(reinterpret_cast<const char*>(&perm), 2);
        acl.append(reinterpret_cast<const char*>(&id), 4);
    };
    const std::uint32_t version = 2;
    const std::uint32_t none = 0xffffffff;
    acl.append(reinterpret_cast<const char*>(&version), 4);
    put(0x01, owner, none);
    put(0x02, named, named_user);
    put(0x04, group, none);
    put(0x10, mask, none);
    put(0x20, other, none);
    return acl;
}

std::optional<std::string> attribute(const fs::path& path, const char* name)
{
    char value[1024];
    const ssize_t got = ::getxattr(path.c_str(), name, value, sizeof value);
    if (got < 0)
        return std::nullopt;
    return std::string(value, static_cast<std::size_t>(got));
}

// An ACL that grants the collaborator write and a user attribute stay with the file; a file
// without an ACL in a folder with a default ACL does not gain one.
TEST_F(AsUser, ExtendedAttributesAndAclsStayAsTheyWere)
{
    const fs::path folder = m_dir.path() / "acl";
    write_file(folder / "granted.txt", "old\n");
    write_file(folder / "plain.txt", "old\n");
    set(folder, m_user.uid, m_user.gid, 0755);
    const std::string granted_acl = acl_of(6, m_peer.uid, 6, 4, 6, 0);
    for (const char* name : {"granted.txt", "plain.txt"})
        set(folder / name, m_user.uid, m_user.gid, 0640);
    if (::setxattr((folder / "granted.txt").c_str(), "user.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "the temporary folder's file system takes no user attributes: " << std::strerror(errno);
    ASSERT_EQ(::setxattr((folder / "granted.txt").c_str(), "system.posix_acl_access", granted_acl.data(),
                         granted_acl.size(), 0),
              0)
        << std::strerror(errno);
    const std::string folder_acl = acl_of(7, m_peer.uid, 7, 5, 7, 5);
    ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", folder_acl.data(), folder_acl.size(), 0), 0);
    const struct stat granted_before = stat_of(folder / "granted.txt");
    const struct stat plain_before = stat_of(folder / "plain.txt");

    const std::string answer = test::run_as(m_user, [&] {
        return replace_in(folder, "granted.txt", "new\n") + " " + replace_in(folder, "plain.txt", "new\n");
    });
    EXPECT_EQ(answer, "ok ok");
    EXPECT_EQ(read_file(folder / "granted.txt"), "new\n");
    EXPECT_EQ(attribute(folder / "granted.txt", "user.note"), "kept");
    EXPECT_EQ(attribute(folder / "granted.txt", "system.posix_acl_access"), granted_acl);
    EXPECT_EQ(stat_of(folder / "granted.txt").st_mode, granted_before.st_mode);
    EXPECT_EQ(read_file(folder / "plain.txt"), "new\n");
    EXPECT_EQ(attribute(folder / "plain.txt", "system.posix_acl_access"), std::nullopt);
    EXPECT_EQ(stat_of(folder / "plain.txt").st_mode, plain_before.st_mode);
    // Both could be given back, so both were replaced whole.
    EXPECT_NE(stat_of(folder / "granted.txt").st_ino, granted_before.st_ino);
}

// Runs the work as root in a child with a mount table of its own, so that what it mounts goes
// with it; empty when the system lets the test mount nothing.
std::string with_own_mounts(const std::function<std::string()>& work)
{
    if (!test::running_as_root())
        return "";
    return test::run_as(TestUser{::geteuid(), ::getegid(), "root"}, [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "";
        return work();
    });
}

// A file mounted over a name (a bind mount) cannot be renamed over: it is written into.
TEST(MountedFile, IsWrittenIntoWhereARenameWouldFail)
{
    TempDir dir;
    write_file(dir.path() / "source.txt", "old\n");
    write_file(dir.path() / "in/mounted.txt", "hidden\n");
    const std::string answer = with_own_mounts([&]() -> std::string {
        if (::mount((dir.path() / "source.txt").c_str(), (dir.path() / "in/mounted.txt").c_str(), nullptr, MS_BIND,
                    nullptr)
            != 0)
            return "";
        const std::string told = replace_in(dir.path() / "in", "mounted.txt", "new\n");
        return told + " " + read_file(dir.path() / "in/mounted.txt");
    });
    if (answer.empty())
        GTEST_SKIP() << "cannot bind-mount a file here (needs root and a mount namespace)";
    EXPECT_EQ(answer, "ok new\n");
    EXPECT_EQ(read_file(dir.path() / "source.txt"), "new\n");
    EXPECT_EQ(read_file(dir.path() / "in/mounted.txt"), "hidden\n");
}

// On a full disk the write fails and the old bytes stay: a file replaced by rename never had its
// new file complete, and a file written in place (here a hard-linked one) gets its old bytes back.
TEST(FullDisk, AWriteThatFailsKeepsTheOldBytes)
{
    TempDir dir;
    const fs::path small = dir.path() / "small";
    fs::create_directory(small);
    const std::string old_text(6000, 'o');
    const std::string answer = with_own_mounts([&]() -> std::string {
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
            return "";
        write_file(small / "single.txt", old_text);
        write_file(small / "linked.txt", old_text);
        fs::create_hard_link(small / "linked.txt", small / "other-name.txt");
        // Fill what is left.
        {
            const int filler = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const std::string block(4096, 'f');
            while (::write(filler, block.data(), block.size()) > 0) {
            }
            ::close(filler);
        }
        const std::string new_text(40000, 'n');
        std::string told = replace_in(small, "single.txt", new_text) + " " + replace_in(small, "linked.txt", new_text);
        told += read_file(small / "single.txt") == old_text ? " single kept" : " single lost";
        told += read_file(small / "other-name.txt") == old_text ? " linked kept" : " linked lost";
        for (const std::string& name : names_in(small))
            told += " " + name;
        return told;
    });
    if (answer.empty())
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and a mount namespace)";
    const std::string full = std::strerror(ENOSPC);
    EXPECT_EQ(answer, full + " " + full + " single kept linked kept filler linked.txt other-name.txt single.txt");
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
