/*
 * Checks the git helpers: git_tool's report of repository, remote and branch, and the runner's
 * isolation from the caller's environment. It also covers how git is located on PATH and how
 * NUL-separated git output is split into maps, lists and sets.
 */
#include "code/git.h"

#include <gtest/gtest.h>

#include "tests/code/code_support.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;
using test_support::git;

TEST(GitTool, RepositoryRemoteAndBranch)
{
    qm::test::TempDir dir;
    // A plain folder reports no repository, no remote and a null branch.
    EXPECT_EQ(json::write_compact(git_tool(dir.path())), R"({"repo":false,"remote":false,"branch":null})");
    test_support::make_repo(dir.path(), {{"a.txt", "a\n"}});
    EXPECT_EQ(json::write_compact(git_tool(dir.path())), R"({"repo":true,"remote":false,"branch":"main"})");
    git(dir.path(), {"remote", "add", "origin", "https://example.invalid/x.git"});
    // After origin is added, remote is true; a detached HEAD reports branch null.
    git(dir.path(), {"checkout", "-q", "--detach"});
    EXPECT_EQ(json::write_compact(git_tool(dir.path())), R"({"repo":true,"remote":true,"branch":null})");
}

TEST(GitRunner, OurEnvironmentCannotRedirectGit)
{
    qm::test::TempDir dir;
    qm::test::TempDir other;
    test_support::make_repo(dir.path() / "a", {{"a.txt", "a\n"}});
    test_support::make_repo(other.path(), {{"b.txt", "b\n"}});
    // GIT_DIR names the other repository, yet git_text still lists a.txt from dir/a.
    qm::test::ScopedEnv git_dir("GIT_DIR", (other.path() / ".git").string());
    EXPECT_EQ(git_text(dir.path() / "a", {"ls-files"}), "a.txt");
    // Pathspecs are literal: a star names a file called "*", not every file.
    EXPECT_EQ(git_text(dir.path() / "a", {"ls-files", "--", "*"}), "");
}

TEST(GitRunner, GitIsFoundOnlyInAbsoluteFoldersOfPath)
{
    qm::test::TempDir dir;
    fs::create_directories(dir.path() / "bin");
    qm::test::write_file(dir.path() / "bin/git", "#!/bin/sh\necho fake\n");
    fs::permissions(dir.path() / "bin/git", fs::perms::owner_all);
    // PATH holds only the relative folder "bin", and from dir that folder contains a git script,
    // yet find_git returns nothing.
    qm::test::ScopedEnv path("PATH", "bin");
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(find_git(), std::nullopt);
    fs::current_path(cwd);
}

TEST(GitLists, NulSeparatedOutput)
{
    using namespace std::string_literals;
    // Entries come in pairs of status letter then path; the map is keyed by path.
    auto status = split_nul_list("M\0a.txt\0D\0b c.txt\0"s);
    EXPECT_EQ(status, (std::map<std::string, char>{{"a.txt", 'M'}, {"b c.txt", 'D'}}));
    // Empty entries between NULs are dropped.
    EXPECT_EQ(split_nul_entries("a\0\0b\0"s), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(split_nul_entries("").empty());
    EXPECT_EQ(split_nul_entries("\xff\0"s), std::vector<std::string>{"\xff"});  // bytes kept as they are
    // A repeated name appears once in the set.
    EXPECT_EQ(split_nul_set("b\0a\0b\0"s), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qm::code
