/*
 * Tests the path rules of the code tools: check_relative_path's purely lexical verdicts, then
 * resolve_relative_path against a real folder with links, a .git folder and a folder of the
 * program's own. It also covers resolve_tool_path accepting the root itself, the name-wise test of
 * is_within, and resolve_recorded_path, which applies only Linux's rules to names a command
 * produced.
 */
#include "code/paths.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;

TEST(PathRules, LexicalTable)
{
    struct Case {
        std::string text;
        std::optional<PathProblem> problem;
        std::string cleaned;
    };
    // Backslash counts as a separator and dot names are folded; drive letters, UNC names, reserved
    // device names and any ":" are refused, as are .git in any case or short form and with
    // trailing dots, spaces or a stream. COM0 and LPT10 pass; a NUL byte or invalid UTF-8 is bad.
    const Case cases[] = {
        {"a/../b/./c", std::nullopt, "b/c"},
        {"a\\b", std::nullopt, "a/b"},
        {"../x", PathProblem::outside, ""},
        {"a/../../x", PathProblem::outside, ""},
        {".", PathProblem::empty, ""},
        {"", PathProblem::empty, ""},
        {"C:x", PathProblem::absolute, ""},
        {"c:\\x", PathProblem::absolute, ""},
        {"/etc", PathProblem::absolute, ""},
        {"\\\\server\\share", PathProblem::absolute, ""},
        {"1:x", PathProblem::reserved, ""},
        {"src/.git/config", PathProblem::git, ""},
        {"SRC/.GIT", PathProblem::git, ""},
        {".Git", PathProblem::git, ""},
        {"git~1", PathProblem::git, ""},
        {"GIT~1.", PathProblem::git, ""},
        {".git. ", PathProblem::git, ""},
        {".git:stream", PathProblem::git, ""},
        {"gitx", std::nullopt, "gitx"},
        {".gitignore", std::nullopt, ".gitignore"},
        {".github/x", std::nullopt, ".github/x"},
        {"con.txt", PathProblem::reserved, ""},
        {"Con", PathProblem::reserved, ""},
        {"NUL.tar.gz", PathProblem::reserved, ""},
        {"lpt9", PathProblem::reserved, ""},
        {"COM1 .log", PathProblem::reserved, ""},
        {"CONIN$", PathProblem::reserved, ""},
        {"COM0", std::nullopt, "COM0"},
        {"LPT10", std::nullopt, "LPT10"},
        {"console", std::nullopt, "console"},
        {"x/y/a:b", PathProblem::reserved, ""},
        {std::string("a\0b", 3), PathProblem::bad, ""},
        {std::string("/\0", 2), PathProblem::bad, ""},
        {"caf\xe9", PathProblem::bad, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = check_relative_path(c.text);
        if (c.problem) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.problem);
        } else {
            ASSERT_TRUE(got) << to_string(got.error());
            std::string joined;
            for (const auto& name : *got)
                joined += (joined.empty() ? "" : "/") + name;
            EXPECT_EQ(joined, c.cleaned);
        }
    }
}

class PathsOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir.path() / "root/src");
        fs::create_directories(m_dir.path() / "elsewhere");
        fs::create_directories(m_dir.path() / "root/.git");
        fs::create_directories(m_dir.path() / "root/data");
        qm::test::write_file(m_dir.path() / "root/src/a.txt", "a");
        m_context.root = fs::canonical(m_dir.path() / "root");
        // The data folder lies inside the root and is listed as the program's own, so paths into
        // it are refused.
        m_context.own_dirs = {m_context.root / "data"};
    }

    // Maps the error detail back to a PathProblem by comparing it with each problem's result code,
    // falling back to bad; every refusal must carry coding_path_outside.
    std::optional<PathProblem> problem(std::string_view text)
    {
        auto got = resolve_relative_path(m_context, text);
        if (got)
            return std::nullopt;
        EXPECT_EQ(got.error().code, ResultCode::coding_path_outside);
        for (PathProblem p : {PathProblem::empty, PathProblem::absolute, PathProblem::outside, PathProblem::git,
                              PathProblem::symlink, PathProblem::own, PathProblem::reserved, PathProblem::bad}) {
            if (got.error().detail == to_result_code(p))
                return p;
        }
        return PathProblem::bad;
    }

    qm::test::TempDir m_dir;
    ToolContext m_context;
};

TEST_F(PathsOnDisk, LinksOutGitAndOwnFoldersAreRefused)
{
    fs::create_directory_symlink(m_dir.path() / "elsewhere", m_context.root / "out");
    fs::create_directory_symlink(m_context.root / ".git", m_context.root / "meta");
    fs::create_directory_symlink(m_context.root / "src", m_context.root / "inside");
    // A link leading outside is refused even when nothing below it exists.
    EXPECT_EQ(problem("out/new/file.txt"), PathProblem::symlink);  // even when the file does not exist
    EXPECT_EQ(problem("out"), PathProblem::symlink);
    // A link into .git is refused as git, not as symlink.
    EXPECT_EQ(problem("meta/config"), PathProblem::git);
    EXPECT_EQ(problem("data/x"), PathProblem::own);
    // A name below a regular file still resolves; the failure comes later.
    EXPECT_EQ(problem("src/a.txt/x"), std::nullopt);  // a name under a file: resolves, fails later

    auto inside = resolve_relative_path(m_context, "inside/a.txt");
    // A link within the root is followed: shown keeps the name as given, while actual is the
    // resolved path relative to the root.
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->shown, "inside/a.txt");
    EXPECT_EQ(inside->actual, "src/a.txt");
    EXPECT_TRUE(inside->existed);

    auto fresh = resolve_relative_path(m_context, "new/dir/file.txt");
    // A path that does not exist yet resolves with existed false and full joined onto the root.
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->existed);
    EXPECT_EQ(fresh->full, m_context.root / "new/dir/file.txt");

    // The folder itself is allowed for list and search, even when the data folder lies inside.
    auto itself = resolve_tool_path(m_context, " . ");
    // Surrounding spaces are trimmed, and the root itself is allowed here, while
    // resolve_relative_path refuses "." as empty.
    ASSERT_TRUE(itself);
    EXPECT_EQ(itself->full, m_context.root);
    EXPECT_EQ(problem("."), PathProblem::empty);
}

TEST_F(PathsOnDisk, NamesThatAreNotUtf8OnDiskAreRefused)
{
    fs::create_directories(m_context.root / "caf\xe9");
    fs::create_directory_symlink(m_context.root / "caf\xe9", m_context.root / "cafe");
    // A link to a folder whose name is not UTF-8 is refused as bad.
    EXPECT_EQ(problem("cafe/x.txt"), PathProblem::bad);
}

TEST_F(PathsOnDisk, AFolderNamedLikeTheRootWithMoreLettersIsOutside)
{
    // rootx starts with the root's name plus more letters; is_within compares whole names, so
    // rootx is outside, while a folder counts as within itself.
    fs::create_directories(m_dir.path() / "rootx");
    fs::create_directory_symlink(m_dir.path() / "rootx", m_context.root / "twin");
    EXPECT_EQ(problem("twin/a"), PathProblem::symlink);
    EXPECT_FALSE(is_within(m_dir.path() / "rootx", m_dir.path() / "root"));
    EXPECT_TRUE(is_within(m_dir.path() / "root", m_dir.path() / "root"));
}

TEST_F(PathsOnDisk, RecordedPathsKeepTheLastNameAndNeverSplitAtBackslash)
{
    fs::create_directory_symlink(m_dir.path() / "elsewhere", m_context.root / "out");
    auto link = resolve_recorded_path(m_context.root, "out", m_context.own_dirs);
    // The recorded path to a link resolves to the link itself, which exists.
    ASSERT_TRUE(link);  // the link itself, not its target
    EXPECT_EQ(link->full, m_context.root / "out");
    EXPECT_TRUE(link->existed);

    // The backslash stays part of the name, so "src\a.txt" is one name that does not exist.
    auto backslash = resolve_recorded_path(m_context.root, "src\\a.txt", m_context.own_dirs);
    ASSERT_TRUE(backslash);
    EXPECT_EQ(backslash->full, m_context.root / "src\\a.txt");
    EXPECT_FALSE(backslash->existed);

    // Links leading outside and the program's own folders are still refused.
    EXPECT_EQ(resolve_recorded_path(m_context.root, "out/x", m_context.own_dirs).error(), PathProblem::symlink);
    EXPECT_EQ(resolve_recorded_path(m_context.root, "data/x", m_context.own_dirs).error(), PathProblem::own);

    // Names a command made are ordinary here: only Linux's own rules apply to recorded names,
    // also to names (and folders on their way) that are not UTF-8.
    fs::create_directories(m_context.root / "caf\xe9");
    for (const char* name :
         {"a:b.txt", "src/CON", "nul.txt", "C:x", "src/LPT1.log", ".git:x", "git~1", "caf\xe9.txt", "caf\xe9/x.txt"})
        EXPECT_TRUE(resolve_recorded_path(m_context.root, name, m_context.own_dirs)) << name;
    // .git in any case, a climb out of the root and absolute paths are still refused.
    for (const char* name : {".git/x", ".GIT", "src/../../x", "/etc/passwd"})
        EXPECT_FALSE(resolve_recorded_path(m_context.root, name, m_context.own_dirs)) << name;
}

}  // namespace
}  // namespace qm::code
