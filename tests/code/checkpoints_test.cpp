#include "code/check/checkpoints.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <set>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "code/file_tools.h"
#include "code/git_batch.h"
#include "tests/code/code_support.h"
#include "tests/support/as_user.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;
using test_support::git;

// Sets or clears the immutable attribute (chattr +i); false where the file system keeps none or
// the process may not set it.
bool set_immutable(const fs::path& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Hands a tree to the user, as if the user had made it.
void give_to(const qm::test::TestUser& user, const fs::path& top)
{
    ASSERT_EQ(::lchown(top.c_str(), user.uid, user.gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(entry.path().c_str(), user.uid, user.gid), 0) << entry.path();
}

// The entries of the folder tree that differ between two pictures of it, by name.
std::set<std::string> differing(const std::map<std::string, std::string>& a,
                                const std::map<std::string, std::string>& b)
{
    std::set<std::string> names;
    for (const auto& [name, bytes] : a) {
        auto other = b.find(name);
        if (other == b.end() || other->second != bytes)
            names.insert(name);
    }
    for (const auto& [name, bytes] : b) {
        if (!a.contains(name))
            names.insert(name);
    }
    return names;
}

fs::perms perms_of(const fs::path& path)
{
    return fs::symlink_status(path).permissions();
}

class Checkpoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir.path() / "root");
        m_context.root = fs::canonical(m_dir.path() / "root");
        m_store = m_dir.path() / "data/code-checkpoints";
        m_target = CheckpointTarget{m_store, "s1", Folder{"f12345678", "root", m_context.root.string()}};
    }
    void put(const std::string& name, std::string_view bytes)
    {
        fs::create_directories((m_context.root / name).parent_path());
        qm::test::write_file(m_context.root / name, bytes);
    }
    std::string get(const std::string& name) { return qm::test::read_file(m_context.root / name); }
    CodeResult<Json> edit(std::string_view path, std::string_view a, std::string_view b)
    {
        return edit_file_tool(m_context, path, a, b, false, m_target);
    }
    CodeResult<Json> write(std::string_view path, std::string_view content)
    {
        return write_file_tool(m_context, path, content, m_target);
    }
    CodeResult<Json> changes() { return list_changes(m_target, m_context); }
    CodeResult<std::uint64_t> undo() { return undo_changes(m_target, m_context); }
    std::string change_summary()
    {
        auto value = changes();
        EXPECT_TRUE(value) << (value ? "" : to_string(value.error().code));
        std::string out;
        for (const Json& file : value->at("files"))
            out += file["path"].get<std::string>() + ":" + file["status"].get<std::string>() + " ";
        return out;
    }
    Checkpoint manifest()
    {
        auto loaded = load_manifest(m_store / "s1", "s1");
        EXPECT_TRUE(loaded && *loaded);
        return **loaded;
    }

    qm::test::TempDir m_dir;
    ToolContext m_context;
    fs::path m_store;
    CheckpointTarget m_target;
};

TEST_F(Checkpoints, ManifestFormRoundTripAndReadingRules)
{
    Checkpoint checkpoint;
    checkpoint.session = "s1";
    checkpoint.folder = "f12345678";
    checkpoint.created = 7;
    checkpoint.files["b.txt"] = FileCopy{"1", std::nullopt};
    checkpoint.files["a.txt"] = FileCopy{std::nullopt, std::nullopt};
    std::string text = write_manifest(checkpoint);
    EXPECT_EQ(text,
              R"({"v":1,"session":"s1","folder":"f12345678","created":7,"mode":"copies","base":null,"index":null,)"
              R"("untracked":[],"files":{"a.txt":{"copy":null,"mode":null},"b.txt":{"copy":"1","mode":null}}})");
    EXPECT_EQ(read_manifest(text), checkpoint);

    // Names that are not UTF-8 stand repaired in "untracked" and exactly in an extra member at
    // the end; a real name that reads like a repaired one keeps its own place.
    checkpoint.untracked = {"a.txt", "caf\xe9.txt", "caf\xef\xbf\xbd.txt", "d\xff/x"};
    text = write_manifest(checkpoint);
    EXPECT_NE(
        text.find("\"untracked\":[\"a.txt\",\"caf\xef\xbf\xbd.txt\",\"caf\xef\xbf\xbd.txt\",\"d\xef\xbf\xbd/x\"],"),
        std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(R"(,"untrackedBytes":["Y2Fm6S50eHQ=","ZP8veA=="]})")) << text;
    EXPECT_EQ(read_manifest(text), checkpoint);
    const std::string head = R"({"v":1,"session":"s1","folder":"f12345678","created":7,"mode":"git",)";
    for (const char* bad : {R"("untracked":["caf\ufffd.txt"],"untrackedBytes":"Y2Fm6S50eHQ="})",
                            R"("untracked":["caf\ufffd.txt"],"untrackedBytes":["Y2Fm6S50eHQ"]})",
                            R"("untracked":["caf\ufffd.txt"],"untrackedBytes":["Y2FmZS50eHQ="]})",  // UTF-8
                            R"("untracked":["other.txt"],"untrackedBytes":["Y2Fm6S50eHQ="]})",
                            R"("untracked":["caf\ufffd.txt"],"untrackedBytes":["Y2Fm6S50eHQ=","Y2Fm6S50eHQ="]})"})
        EXPECT_FALSE(read_manifest(head + bad)) << bad;
    EXPECT_TRUE(read_manifest(head + R"("untracked":["caf\ufffd.txt"]})"));  // written before: still reads
    EXPECT_TRUE(read_manifest(
        R"( {"extra":1,"mode":"git","created":1,"folder":"f","session":"s","v":9,"files":{"x":{"mode":420}}} )"));
    for (const char* bad : {"{}", R"({"v":1,"v":1,"session":"s","folder":"f","created":1,"mode":"git"})",
                            R"({"v":-1,"session":"s","folder":"f","created":1,"mode":"git"})",
                            R"({"v":1,"session":"s","folder":"f","created":1,"mode":"other"})",
                            R"({"v":1,"session":"s","folder":"f","created":1,"mode":"git"} x)", "not json"})
        EXPECT_FALSE(read_manifest(bad)) << bad;

    EXPECT_EQ(checkpoint_dir(m_store, std::string(65, 'a')).error(),
              (CodeError{ResultCode::coding_command_failed, ResultCode::bad_session}));
    EXPECT_EQ(checkpoint_dir(m_store, "a.b").error().detail, ResultCode::bad_session);
    EXPECT_TRUE(checkpoint_dir(m_store, std::string(64, 'a')));
}

// The reader takes only what the writer makes: a tampered manifest reads as damaged instead of
// sending undo or changes outside the folder or the store.
TEST_F(Checkpoints, ManifestReaderAcceptsOnlyWhatTheProgramWrites)
{
    const std::string id(40, 'a');
    auto manifest_with = [](const std::string& members) {
        return R"({"v":1,"session":"s1","folder":"f12345678","created":1,"mode":"git")" + members + "}";
    };
    EXPECT_TRUE(read_manifest(manifest_with(R"(,"base":")" + id
                                            + R"(","index":null,"untracked":["a/b c:d"],)"
                                              R"("files":{"x/y":{"copy":"10"},"z":{"copy":null}})")));
    for (const char* bad : {
             R"(,"files":{"x":{"copy":"/etc/passwd"}})",
             R"(,"files":{"x":{"copy":"../1"}})",
             R"(,"files":{"x":{"copy":"01"}})",
             R"(,"files":{"x":{"copy":""}})",
             R"(,"files":{"x":{"copy":"1a"}})",
             R"(,"files":{"/etc/passwd":{"copy":null}})",
             R"(,"files":{"a/../../x":{"copy":null}})",
             R"(,"files":{"..":{"copy":null}})",
             R"(,"files":{"a//b":{"copy":null}})",
             R"(,"files":{"./a":{"copy":null}})",
             R"(,"files":{"":{"copy":null}})",
             R"(,"untracked":["../x"])",
             R"(,"untracked":["/x"])",
             R"(,"base":"--output=/tmp/x")",
             R"(,"base":"HEAD")",
             R"(,"index":"ABCDEF0123456789ABCDEF0123456789ABCDEF01")",
         })
        EXPECT_FALSE(read_manifest(manifest_with(bad))) << bad;

    // Through the tools: an outside copy name is a damaged checkpoint, and nothing is written.
    qm::test::TempDir outside;
    qm::test::write_file(outside.path() / "secret", "outside\n");
    put("a.txt", "mine\n");
    qm::test::write_file(m_store / "s1/manifest.json",
                         R"({"v":1,"session":"s1","folder":"f12345678","created":1,"mode":"copies","files":{"a.txt":)"
                         R"({"copy":")"
                             + (outside.path() / "secret").string() + R"("}}})");
    const CodeError damaged{ResultCode::coding_command_failed, ResultCode::checkpoint_unreadable};
    EXPECT_EQ(changes().error(), damaged);
    EXPECT_EQ(undo().error(), damaged);
    EXPECT_EQ(get("a.txt"), "mine\n");
    // A manifest naming another session would send later saves into that session's folder.
    qm::test::write_file(m_store / "s1/manifest.json",
                         R"({"v":1,"session":"s2","folder":"f12345678","created":1,"mode":"copies"})");
    EXPECT_EQ(load_manifest(m_store / "s1", "s1").error(), damaged);
}

TEST_F(Checkpoints, OnlyAMissingManifestMeansNoCheckpoint)
{
    EXPECT_EQ(*load_manifest(m_store / "s1", "s1"), std::nullopt);
    fs::create_directories(m_store / "s1/manifest.json");  // there, but cannot be read as a file
    EXPECT_EQ(load_manifest(m_store / "s1", "s1").error().detail, ResultCode::checkpoint_failed);
    put("a.txt", "a\n");
    EXPECT_EQ(edit("a.txt", "a", "b").error().detail, ResultCode::checkpoint_failed);
    EXPECT_EQ(get("a.txt"), "a\n");  // the change is refused, the live checkpoint kept
    fs::remove(m_store / "s1/manifest.json");
    qm::test::write_file(m_store / "s1/manifest.json", "{}");
    EXPECT_EQ(load_manifest(m_store / "s1", "s1").error().detail, ResultCode::checkpoint_unreadable);
}

TEST_F(Checkpoints, CopiesModeStartEditChangesUndoEnd)
{
    put("keep.txt", "keep\n");
    put("b.txt", "one\ntwo\n");
    ASSERT_TRUE(write("new/a.txt", "fresh\n"));
    ASSERT_TRUE(edit("b.txt", "two", "TWO"));
    ASSERT_TRUE(edit("b.txt", "one", "ONE"));  // recorded once
    Checkpoint checkpoint = manifest();
    EXPECT_EQ(checkpoint.mode, CheckpointMode::copies);
    EXPECT_EQ(checkpoint.files.at("new/a.txt"), (FileCopy{std::nullopt, std::nullopt}));
    EXPECT_EQ(checkpoint.files.at("b.txt"), (FileCopy{"1", std::nullopt}));
    EXPECT_EQ(change_summary(), "b.txt:modified new/a.txt:added ");
    EXPECT_NE(changes()->at("diff").get<std::string>().find("-one\n-two\n+ONE\n+TWO\n"), std::string::npos);

    EXPECT_EQ(*undo(), 2u);
    EXPECT_EQ(get("b.txt"), "one\ntwo\n");
    EXPECT_FALSE(fs::exists(m_context.root / "new"));  // with the folder it left empty
    EXPECT_EQ(change_summary(), "");
    EXPECT_EQ(*undo(), 0u);  // repeated: nothing left to do
    ASSERT_TRUE(end_checkpoint(m_target));
    EXPECT_FALSE(fs::exists(m_store / "s1"));
    EXPECT_EQ(undo().error().code, ResultCode::coding_session_unknown);
    EXPECT_TRUE(end_checkpoint(m_target));  // none: still fine
}

TEST_F(Checkpoints, CopiesModeDeletedAndChangedBack)
{
    put("a.txt", "a\n");
    put("b.txt", "b\n");
    ASSERT_TRUE(edit("a.txt", "a", "x"));
    ASSERT_TRUE(edit("a.txt", "x", "a"));
    ASSERT_TRUE(edit("b.txt", "b", "y"));
    fs::remove(m_context.root / "b.txt");
    EXPECT_EQ(change_summary(), "b.txt:deleted ");
    EXPECT_EQ(*undo(), 1u);
    EXPECT_EQ(get("b.txt"), "b\n");
}

TEST_F(Checkpoints, GitModeTrackedUntrackedAndStaged)
{
    test_support::make_repo(m_context.root,
                            {{"tracked.txt", "t1\n"}, {"staged.txt", "s1\n"}, {".gitignore", "ignored.txt\n"}});
    put("old-untracked.txt", "u1\n");
    put("staged.txt", "s2\n");
    git(m_context.root, {"add", "staged.txt"});
    put("tracked.txt", "t2\n");  // unstaged change before the checkpoint

    ASSERT_TRUE(*ensure_checkpoint(m_target));
    EXPECT_FALSE(*ensure_checkpoint(m_target));
    Checkpoint checkpoint = manifest();
    ASSERT_EQ(checkpoint.mode, CheckpointMode::git);
    EXPECT_NE(checkpoint.base, checkpoint.index);
    EXPECT_EQ(checkpoint.untracked, std::vector<std::string>{"old-untracked.txt"});

    ASSERT_TRUE(edit("tracked.txt", "t2", "t3"));
    ASSERT_TRUE(edit("old-untracked.txt", "u1", "u2"));
    ASSERT_TRUE(write("sub/new.txt", "n\n"));
    ASSERT_TRUE(write("ignored.txt", "i\n"));
    git(m_context.root, {"add", "tracked.txt"});
    EXPECT_EQ(manifest().files.size(), 1u);  // only the untracked file needed a copy
    EXPECT_EQ(change_summary(), "old-untracked.txt:modified sub/new.txt:added tracked.txt:modified ");

    EXPECT_EQ(*undo(), 3u);
    EXPECT_EQ(get("tracked.txt"), "t2\n");
    EXPECT_EQ(get("old-untracked.txt"), "u1\n");
    EXPECT_EQ(get("staged.txt"), "s2\n");
    EXPECT_FALSE(fs::exists(m_context.root / "sub"));
    EXPECT_TRUE(fs::exists(m_context.root / "ignored.txt"));  // ignored: neither listed nor removed
    // The index is back as it was: staged.txt staged, tracked.txt not.
    EXPECT_EQ(git(m_context.root, {"diff", "--cached", "--name-only"}), "staged.txt\n");
    EXPECT_EQ(git(m_context.root, {"diff", "--name-only"}), "tracked.txt\n");
    EXPECT_EQ(change_summary(), "");
    EXPECT_EQ(*undo(), 0u);
}

// Linux names are bytes: a checkpoint keeps the untracked names as the disk holds them, undo
// acts on names that are not UTF-8 as on any other, and "changes" shows them repaired.
TEST_F(Checkpoints, NamesThatAreNotUtf8AreKeptAsTheirBytes)
{
    test_support::make_repo(m_context.root, {{"tracked.txt", "t1\n"}});
    put("notes-\xe9t\xe9.txt", "mine\n");  // the user's, from before the session
    ASSERT_TRUE(*ensure_checkpoint(m_target));
    EXPECT_EQ(manifest().untracked, std::vector<std::string>{"notes-\xe9t\xe9.txt"});

    put("tracked.txt", "t2\n");
    put("made-\xe9.txt", "x\n");
    put("d\xe9/y.txt", "y\n");
    EXPECT_EQ(change_summary(), "d\xef\xbf\xbd/y.txt:added made-\xef\xbf\xbd.txt:added tracked.txt:modified ");
    EXPECT_NE(changes()->at("diff").get<std::string>().find("+++ b/made-\xef\xbf\xbd.txt\n@@ -0,0 +1 @@\n+x\n"),
              std::string::npos);

    EXPECT_EQ(*undo(), 3u);
    EXPECT_EQ(get("notes-\xe9t\xe9.txt"), "mine\n");
    EXPECT_EQ(get("tracked.txt"), "t1\n");
    EXPECT_FALSE(fs::exists(m_context.root / "made-\xe9.txt"));
    EXPECT_FALSE(fs::exists(m_context.root / "d\xe9"));
    EXPECT_EQ(change_summary(), "");
}

// Undo confines every path it will act on first: one refused name leaves the whole folder as it
// is, instead of a folder restored in part.
TEST_F(Checkpoints, UndoChangesNothingWhenOnePathIsRefused)
{
    test_support::make_repo(m_context.root, {{"tracked.txt", "t1\n"}});
    put("untracked.txt", "u1\n");
    fs::create_directories(m_context.root / "data");
    m_context.own_dirs = {m_context.root / "data"};  // the program's data folder lies inside
    ASSERT_TRUE(*ensure_checkpoint(m_target));
    put("tracked.txt", "t2\n");
    ASSERT_TRUE(edit("untracked.txt", "u1", "u2"));
    put("new.txt", "n\n");
    put("data/debug.log", "x\n");

    EXPECT_EQ(undo().error(), (CodeError{ResultCode::coding_path_outside, ResultCode::own}));
    EXPECT_EQ(get("tracked.txt"), "t2\n");
    EXPECT_EQ(get("untracked.txt"), "u2\n");
    EXPECT_TRUE(fs::exists(m_context.root / "new.txt"));
}

// Files named as only the program names its temporaries are never recorded, listed or removed;
// names that merely look alike are the user's.
TEST_F(Checkpoints, TheProgramsOwnTemporaryFilesAreNeitherRecordedNorShown)
{
    test_support::make_repo(m_context.root, {{"a.txt", "a\n"}});
    put(".qm-0123456789abcdef.tmp", "left by a kill\n");
    put("sub/.qm-fedcba9876543210.tmp", "left by a kill\n");
    put("user.txt", "u\n");
    ASSERT_TRUE(*ensure_checkpoint(m_target));
    EXPECT_EQ(manifest().untracked, std::vector<std::string>{"user.txt"});

    put(".qm-00112233445566aa.tmp", "a write in flight\n");
    for (const char* lookalike : {".qm-0123456789ABCDEF.tmp", ".qm-0123456789abcde.tmp", "x.qm-0123456789abcdef.tmp",
                                  ".qm-99999999999999999.tmp", ".qm-aaaaaaaaaaaaaaaa.tmp/in.txt"})
        put(lookalike, "the user's\n");
    EXPECT_EQ(change_summary(),
              ".qm-0123456789ABCDEF.tmp:added .qm-0123456789abcde.tmp:added .qm-99999999999999999.tmp:added "
              ".qm-aaaaaaaaaaaaaaaa.tmp/in.txt:added x.qm-0123456789abcdef.tmp:added ");
    EXPECT_EQ(*undo(), 5u);
    EXPECT_EQ(change_summary(), "");
    EXPECT_TRUE(fs::exists(m_context.root / ".qm-00112233445566aa.tmp"));
    EXPECT_TRUE(fs::exists(m_context.root / ".qm-0123456789abcdef.tmp"));
}

// Undo is whole or changes nothing: a file or folder that no one may change (immutable) stops it
// before its first step, in both modes, and once it is free the same undo goes through.
TEST_F(Checkpoints, UndoChangesNothingWhereAFileOrFolderIsImmutable)
{
    if (!qm::test::running_as_root())
        GTEST_SKIP() << "setting the immutable attribute needs root";
    qm::test::write_file(m_dir.path() / "probe", "x");
    if (!set_immutable(m_dir.path() / "probe", true))
        GTEST_SKIP() << "the test folder's file system keeps no immutable attribute (tmpfs?)";
    ASSERT_TRUE(set_immutable(m_dir.path() / "probe", false));

    struct Case {
        const char* name;
        bool git;
        const char* locked;  // made immutable after the changes
    };
    const Case cases[] = {
        {"git: a tracked file to restore", true, "tracked.txt"},
        {"git: the folder of a new file", true, "made"},
        {"copies: an edited file", false, "b.txt"},
        {"copies: the folder of a written file", false, "made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_context.root);
        fs::remove_all(m_store);
        fs::create_directories(m_context.root);
        put("a.txt", "a1\n");
        put("b.txt", "b1\n");
        if (c.git) {
            test_support::make_repo(m_context.root, {{"tracked.txt", "t1\n"}});
            ASSERT_TRUE(*ensure_checkpoint(m_target));
            put("tracked.txt", "t2\n");
            put("made/new.txt", "n\n");
        } else {
            ASSERT_TRUE(edit("a.txt", "a1", "a2"));
            ASSERT_TRUE(edit("b.txt", "b1", "b2"));
            ASSERT_TRUE(write("made/new.txt", "n\n"));
        }
        const auto before = test_support::tree_of(m_context.root);
        ASSERT_TRUE(set_immutable(m_context.root / c.locked, true));
        EXPECT_EQ(undo().error(), (CodeError{ResultCode::coding_command_failed, ResultCode::restore_failed}));
        ASSERT_TRUE(set_immutable(m_context.root / c.locked, false));
        EXPECT_EQ(differing(test_support::tree_of(m_context.root), before), std::set<std::string>{});

        EXPECT_TRUE(undo());
        EXPECT_EQ(change_summary(), "");
        EXPECT_FALSE(fs::exists(m_context.root / "made"));
    }
}

// The same as the program's ordinary user: a new file in a folder a command made read-only
// (0555) cannot be removed, so nothing is undone, instead of an undo that answers ok around it.
TEST_F(Checkpoints, UndoChangesNothingWhereTheUserMayNotRemoveAFile)
{
    std::string why;
    auto accounts = qm::test::test_accounts(&why);
    if (!accounts)
        GTEST_SKIP() << why;
    for (const bool git_mode : {true, false}) {
        SCOPED_TRACE(git_mode ? "git" : "copies");
        fs::remove_all(m_context.root);
        fs::remove_all(m_store);
        fs::create_directories(m_context.root);
        put("a.txt", "a1\n");
        if (git_mode) {
            test_support::make_repo(m_context.root, {{"tracked.txt", "t1\n"}});
            ASSERT_TRUE(*ensure_checkpoint(m_target));
            put("tracked.txt", "t2\n");
            put("locked/new.txt", "n\n");
        } else {
            ASSERT_TRUE(edit("a.txt", "a1", "a2"));
            ASSERT_TRUE(write("locked/new.txt", "n\n"));
        }
        if (qm::test::running_as_root()) {
            give_to(accounts->user, m_context.root);
            give_to(accounts->user, m_store);
        }
        qm::test::open_to_everyone(m_context.root);
        fs::permissions(m_context.root / "locked", fs::perms(0555));

        // The folder as the user sees it; the index by what it holds (git may refresh the
        // files' times in it, which the handing over changed).
        auto picture = [&] {
            auto tree = test_support::tree_of(m_context.root);
            if (tree.erase(".git/index"))
                tree["index"] = git(m_context.root, {"ls-files", "--stage"});
            return tree;
        };
        std::string answer = qm::test::run_as(accounts->user, [&] {
            ::setenv("HOME", "/nonexistent", 1);
            const auto before = picture();
            auto undone = undo();
            std::string told = undone ? std::string("ok") : to_string(*undone.error().detail);
            for (const std::string& name : differing(picture(), before))
                told += " " + name;
            return told;
        });
        fs::permissions(m_context.root / "locked", fs::perms(0755));
        EXPECT_EQ(answer, "restore_failed");
    }
}

// A folder standing where undo must put a file back goes only when it holds nothing but files
// the undo removes: a user's file in it (one git ignores) stops the undo before anything changes.
TEST_F(Checkpoints, UndoNeverRemovesAFolderHoldingTheUsersFiles)
{
    test_support::make_repo(m_context.root, {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {".gitignore", "*.user\n"}});
    ASSERT_TRUE(*ensure_checkpoint(m_target));
    put("b.txt", "b2\n");
    fs::remove(m_context.root / "a.txt");
    put("a.txt/mine.user", "the user's\n");
    const auto before = test_support::tree_of(m_context.root);
    EXPECT_EQ(undo().error(), (CodeError{ResultCode::coding_command_failed, ResultCode::restore_failed}));
    EXPECT_EQ(differing(test_support::tree_of(m_context.root), before), std::set<std::string>{});

    // Holding only files made since the checkpoint, the folder goes with them.
    fs::remove(m_context.root / "a.txt/mine.user");
    put("a.txt/made/new.txt", "n\n");
    EXPECT_EQ(*undo(), 3u);
    EXPECT_EQ(get("a.txt"), "a\n");
    EXPECT_EQ(get("b.txt"), "b\n");

    // Copies mode: the user's file in a folder where an edited file was.
    qm::test::TempDir plain_dir;
    ToolContext plain;
    plain.root = fs::canonical(plain_dir.path());
    CheckpointTarget session{m_store, "s2", Folder{"fplain001", "plain", plain.root.string()}};
    qm::test::write_file(plain.root / "c.txt", "c\n");
    ASSERT_TRUE(edit_file_tool(plain, "c.txt", "c", "c2", false, session));
    fs::remove(plain.root / "c.txt");
    qm::test::write_file(plain.root / "c.txt/mine.txt", "the user's\n");
    EXPECT_EQ(undo_changes(session, plain).error().detail, ResultCode::restore_failed);
    EXPECT_EQ(qm::test::read_file(plain.root / "c.txt/mine.txt"), "the user's\n");
}

// A link a command put where a tracked folder was is removed as a link, and the folder's files
// come back; the link's target is never touched.
TEST_F(Checkpoints, UndoPutsAFolderBackWhereACommandLeftALink)
{
    test_support::make_repo(m_context.root, {{"d/x.txt", "x\n"}});
    ASSERT_TRUE(*ensure_checkpoint(m_target));
    qm::test::TempDir outside;
    qm::test::write_file(outside.path() / "x.txt", "outside\n");
    fs::remove_all(m_context.root / "d");
    fs::create_directory_symlink(outside.path(), m_context.root / "d");
    EXPECT_EQ(*undo(), 2u);
    EXPECT_FALSE(fs::is_symlink(m_context.root / "d"));
    EXPECT_EQ(get("d/x.txt"), "x\n");
    EXPECT_EQ(qm::test::read_file(outside.path() / "x.txt"), "outside\n");
}

// A step that fails although the check passed (here a write above the file size limit, as a
// full disk would) puts back everything this undo changed: the removed files and folders with
// their permission bits, the files git restored, and git's index.
TEST_F(Checkpoints, AFailedUndoPutsBackWhatItChanged)
{
    test_support::make_repo(m_context.root, {{"tracked.txt", "t1\n"}, {"staged.txt", "s1\n"}});
    std::string big;
    for (int i = 0; big.size() < 100 * 1024; ++i)
        big += "line " + std::to_string(i) + "\n";
    put("big.txt", big);  // the user's, untracked
    ASSERT_TRUE(*ensure_checkpoint(m_target));
    ASSERT_TRUE(edit("big.txt", "line 1\n", "LINE 1\n"));
    fs::remove(m_context.root / "big.txt");
    put("tracked.txt", "t2\n");
    put("staged.txt", "s2\n");
    git(m_context.root, {"add", "staged.txt"});
    put("made/deep/new.txt", "n\n");
    fs::permissions(m_context.root / "made", fs::perms(0750));
    fs::permissions(m_context.root / "made/deep/new.txt", fs::perms(0640));
    const auto before = test_support::tree_of(m_context.root);  // .git/index included

    const qm::test::TestUser self{::geteuid(), ::getegid(), "self"};
    std::string answer = qm::test::run_as(self, [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return std::string("setrlimit failed");
        auto undone = undo();
        return undone ? std::string("ok") : to_string(*undone.error().detail);
    });
    EXPECT_EQ(answer, "restore_failed");
    EXPECT_EQ(differing(test_support::tree_of(m_context.root), before), std::set<std::string>{});
    EXPECT_EQ(perms_of(m_context.root / "made"), fs::perms(0750));
    EXPECT_EQ(perms_of(m_context.root / "made/deep/new.txt"), fs::perms(0640));

    EXPECT_EQ(*undo(), 4u);
    EXPECT_EQ(get("big.txt"), big);
    EXPECT_EQ(get("tracked.txt"), "t1\n");
    EXPECT_FALSE(fs::exists(m_context.root / "made"));
    EXPECT_EQ(git(m_context.root, {"diff", "--cached", "--name-only"}), "");
}

// On Linux ':' and Windows device names are ordinary bytes of a name: undo removes files with
// such names that a command made, as it does any other new file.
TEST_F(Checkpoints, UndoRemovesNewFilesWhateverCharactersTheirNamesHold)
{
    test_support::make_repo(m_context.root, {{"tracked.txt", "t1\n"}});
    ASSERT_TRUE(*ensure_checkpoint(m_target));
    put("tracked.txt", "t2\n");
    put("a:b.txt", "x\n");
    put("dir/CON", "x\n");
    put("back\\slash.txt", "x\n");
    EXPECT_EQ(change_summary(), "a:b.txt:added back\\slash.txt:added dir/CON:added tracked.txt:modified ");
    EXPECT_EQ(*undo(), 4u);
    EXPECT_EQ(get("tracked.txt"), "t1\n");
    EXPECT_FALSE(fs::exists(m_context.root / "a:b.txt"));
    EXPECT_FALSE(fs::exists(m_context.root / "dir"));
    EXPECT_FALSE(fs::exists(m_context.root / "back\\slash.txt"));
}

TEST_F(Checkpoints, CleanRepositoryUsesHeadAndAFolderWithoutCommitsUsesCopies)
{
    test_support::make_repo(m_context.root, {{"a.txt", "a\n"}});
    Checkpoint clean = create_checkpoint("s1", "f12345678", m_context.root);
    std::string head = test_support::git(m_context.root, {"rev-parse", "HEAD"});
    head.pop_back();
    EXPECT_EQ(clean.mode, CheckpointMode::git);
    EXPECT_EQ(clean.base, head);
    EXPECT_EQ(clean.index, head);

    qm::test::TempDir empty;
    git(empty.path(), {"init", "-q"});
    EXPECT_EQ(create_checkpoint("s1", "f12345678", empty.path()).mode, CheckpointMode::copies);
}

// git answers a failed "stash create" (its index locked) as it answers "nothing to stash": the
// checkpoint must then hold the uncommitted state another way, or undo would put HEAD's text
// over the user's edits.
TEST_F(Checkpoints, ALockedIndexNeverPassesForNothingToStash)
{
    test_support::make_repo(m_context.root, {{"modified.txt", "m1\n"}, {"staged.txt", "s1\n"}});
    put("modified.txt", "m2\n");
    put("staged.txt", "s2\n");
    git(m_context.root, {"add", "staged.txt"});
    qm::test::write_file(m_context.root / ".git/index.lock", "");  // left by a crashed git

    ASSERT_TRUE(*ensure_checkpoint(m_target));
    fs::remove(m_context.root / ".git/index.lock");
    EXPECT_EQ(manifest().mode, CheckpointMode::copies);
    EXPECT_EQ(*undo(), 0u);
    EXPECT_EQ(get("modified.txt"), "m2\n");
    EXPECT_EQ(get("staged.txt"), "s2\n");
    EXPECT_EQ(git(m_context.root, {"diff", "--cached", "--name-only"}), "staged.txt\n");
}

// Sessions starting at once in one repository never contend for git's index lock: each one
// snapshots the uncommitted change.
TEST_F(Checkpoints, SimultaneousStartsInOneRepositoryAllSnapshotTheWorkTree)
{
    test_support::make_repo(m_context.root, {{"a.txt", "a1\n"}});
    put("a.txt", "a2\n");
    std::string head = git(m_context.root, {"rev-parse", "HEAD"});
    head.pop_back();
    constexpr int sessions = 12;
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i)
        threads.emplace_back([this, i] {
            EXPECT_TRUE(ensure_checkpoint(CheckpointTarget{m_store, "s" + std::to_string(i), m_target.folder}));
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < sessions; ++i) {
        const std::string session = "s" + std::to_string(i);
        auto loaded = load_manifest(m_store / session, session);
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ((*loaded)->mode, CheckpointMode::git) << i;
        EXPECT_NE((*loaded)->base, head) << i;
    }
}

// A session's checkpoint belongs to the folder it was made in: calls of that session naming
// another folder see no checkpoint and change nothing, in either folder.
TEST_F(Checkpoints, ACheckpointIsNeverAppliedToAnotherFolder)
{
    put("a.txt", "old\n");
    ASSERT_TRUE(edit("a.txt", "old", "new"));
    qm::test::TempDir other_dir;
    ToolContext other;
    other.root = fs::canonical(other_dir.path());
    qm::test::write_file(other.root / "a.txt", "theirs\n");
    qm::test::write_file(other.root / "own.txt", "own\n");
    CheckpointTarget elsewhere{m_store, "s1", Folder{"fzzzzzzzz", "other", other.root.string()}};

    EXPECT_EQ(list_changes(elsewhere, other).error(), failure(ResultCode::coding_session_unknown).error());
    EXPECT_EQ(undo_changes(elsewhere, other).error(), failure(ResultCode::coding_session_unknown).error());
    EXPECT_TRUE(end_checkpoint(elsewhere));
    EXPECT_EQ(qm::test::read_file(other.root / "a.txt"), "theirs\n");
    EXPECT_TRUE(fs::exists(other.root / "own.txt"));
    EXPECT_EQ(get("a.txt"), "new\n");
    EXPECT_EQ(change_summary(), "a.txt:modified ");  // still there for its own folder
}

TEST_F(Checkpoints, TwoEditsOfOneSessionAtOnceKeepBothRecords)
{
    for (int i = 0; i < 8; ++i)
        put("f" + std::to_string(i) + ".txt", "before " + std::to_string(i) + "\n");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i] { EXPECT_TRUE(edit("f" + std::to_string(i) + ".txt", "before", "after")); });
    for (auto& t : threads)
        t.join();
    Checkpoint checkpoint = manifest();
    ASSERT_EQ(checkpoint.files.size(), 8u);
    std::set<std::string> copies;
    for (const auto& [path, copy] : checkpoint.files)
        copies.insert(*copy.copy);
    EXPECT_EQ(copies.size(), 8u);
    EXPECT_EQ(*undo(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(get("f" + std::to_string(i) + ".txt"), "before " + std::to_string(i) + "\n");
}

TEST_F(Checkpoints, SweepAndForgetNeverFollowLinks)
{
    using namespace std::chrono;
    // A whole second, as manifests count them.
    auto now = time_point_cast<system_clock::duration>(floor<seconds>(system_clock::now()));
    auto make = [&](const std::string& session, std::string folder, seconds age) {
        Checkpoint c;
        c.session = session;
        c.folder = std::move(folder);
        c.created = static_cast<std::uint64_t>(duration_cast<seconds>((now - age).time_since_epoch()).count());
        ASSERT_TRUE(save_manifest(m_store / c.session, c));
    };
    make("old", "faaaaaaaa", seconds(checkpoint_max_age_s + 1));
    make("edge", "faaaaaaaa", seconds(checkpoint_max_age_s));
    make("young", "fbbbbbbbb", seconds(10));
    make("future", "fbbbbbbbb", -seconds(1000));
    // A victim outside the store, reached by a link inside an old checkpoint and by a link in
    // the store's place of a session.
    qm::test::TempDir victim;
    qm::test::write_file(victim.path() / "precious.txt", "keep");
    fs::create_directory_symlink(victim.path(), m_store / "old/link");
    fs::create_directory_symlink(victim.path(), m_store / "linked");
    qm::test::write_file(m_store / "plain-file", "x");

    auto sweep_time = time_point_cast<system_clock::duration>(now);
    EXPECT_EQ(sweep_old_checkpoints(m_store, sweep_time), 1u);
    EXPECT_FALSE(fs::exists(m_store / "old"));
    EXPECT_TRUE(fs::exists(m_store / "edge"));
    EXPECT_TRUE(fs::exists(victim.path() / "precious.txt"));

    // Judged by their last-write time: the link and the file are old once the clock moves on.
    EXPECT_EQ(sweep_old_checkpoints(m_store, sweep_time + seconds(checkpoint_max_age_s + 100)),
              3u);  // edge, young, linked
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_store / "linked")));
    EXPECT_TRUE(fs::exists(victim.path() / "precious.txt"));
    EXPECT_TRUE(fs::exists(m_store / "plain-file"));

    make("mine", "fcccccccc", seconds(1));
    make("other", "fdddddddd", seconds(1));
    EXPECT_EQ(forget_folder_checkpoints(m_store, "fcccccccc"), 1u);
    EXPECT_FALSE(fs::exists(m_store / "mine"));
    EXPECT_TRUE(fs::exists(m_store / "other"));
}

// The sweep takes each session's lock before it removes the session's folder, and passes a
// session in use by.
TEST_F(Checkpoints, TheSweepPassesASessionInUse)
{
    Checkpoint old;
    old.session = "s1";
    old.folder = "f12345678";
    ASSERT_TRUE(save_manifest(m_store / old.session, old));  // made in 1970
    std::promise<void> held, release;
    std::thread user([&] {
        auto lock = lock_checkpoint_session(m_store, "s1");
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(sweep_old_checkpoints(m_store, std::chrono::system_clock::now()), 0u);
    EXPECT_TRUE(fs::exists(m_store / "s1/manifest.json"));
    release.set_value();
    user.join();
    EXPECT_EQ(sweep_old_checkpoints(m_store, std::chrono::system_clock::now()), 1u);
    EXPECT_FALSE(fs::exists(m_store / "s1"));
}

TEST_F(Checkpoints, CatFileRequests)
{
    EXPECT_EQ(cat_file_requests("R", {"a", "b/c"}, {1, 0}), "R:b/c\nR:a\n");
    EXPECT_EQ(cat_file_requests("R", {"a"}, {}), "");
}

}  // namespace
}  // namespace qm::code
