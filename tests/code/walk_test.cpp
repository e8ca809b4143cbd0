/*
 * Tests the folder walker's list and search output against a fresh temporary folder for each test.
 * The WalkTest fixture canonicalises that folder as the root and points a WalkScope at it, with a
 * hidden-name rule for ".git" and "GIT~1". Its helpers create files, list a start to a depth, and
 * compile a SearchQuery before searching. Each test writes its files first and then compares the
 * newline-joined output with exact expected text, so order, skipped entries, limits, cut lines and
 * name encoding are all checked byte for byte.
 */
#include "code/walk/walk.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;

// Serves as the scope's hidden-name rule. ListOrderDepthAndSkippedEntries expects both names to be
// left out of the listing.
bool git_like_name(std::string_view name)
{
    return name == ".git" || name == "GIT~1";
}

// Splits on '\n' and keeps a trailing empty piece: "a\nb" gives two lines and "a\n" gives "a" and
// "". Empty text gives no lines at all, so the counts taken from limited output stay exact.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    if (text.empty())
        return lines;
    std::size_t start = 0;
    for (;;) {
        auto nl = text.find('\n', start);
        // On the last piece nl is npos, so nl - start is huge and substr takes the rest of the
        // text.
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos)
            return lines;
        start = nl + 1;
    }
}

class WalkTest : public ::testing::Test {
protected:
    WalkTest()
    {
        // The root is canonicalised so that every path joined onto it, including starts and
        // own_dirs, is free of links and dot parts.
        root = fs::canonical(dir.path());
        scope.root = root;
        scope.is_hidden_name = git_like_name;
    }
    void file(const std::string& rel, std::string_view content = "")
    {
        fs::create_directories((root / rel).parent_path());
        test::write_file(root / rel, content);
    }
    std::string list(std::string_view rel, std::uint64_t depth)
    {
        // An empty rel starts at root itself. rel is also passed through as the display prefix,
        // which is why a start at "c" prints "c/d/".
        return list_folder(scope, rel.empty() ? root : root / rel, rel, depth);
    }
    std::string search(std::string_view pattern, std::optional<std::string_view> glob = {}, std::string_view rel = "")
    {
        auto query = SearchQuery::compile(pattern, glob);
        // A failed compile is recorded as a test failure and yields empty text, so the query is
        // never dereferenced while empty.
        EXPECT_TRUE(query) << pattern;
        if (!query)
            return {};
        return search_folder(scope, *query, rel.empty() ? root : root / rel, rel);
    }

    test::TempDir dir;
    fs::path root;
    WalkScope scope;
};

TEST_F(WalkTest, ListOrderDepthAndSkippedEntries)
{
    file("B.txt");
    file("a.txt");
    file("b");
    file("B");
    file("c/d/e/f.txt");
    file("c/x.log");
    file("c/.gitignore", "*.log\n");
    file(".git/config");
    file("GIT~1");
    file("node_modules/m.js");
    file("dist");  // a file named like an always-skipped folder stays
    fs::create_symlink(root / "c", root / "link");

    // Names sort by a lowercase key, so "B" and "b" sit together with "B" first. .git, GIT~1,
    // node_modules and c/x.log (ignored by c/.gitignore) are left out. The link is listed as a
    // plain name with no slash and is not entered.
    EXPECT_EQ(list("", 1), "a.txt\nB\nb\nB.txt\nc/\ndist\nlink");
    EXPECT_EQ(list("", 0), list("", 1));
    EXPECT_EQ(list("", 2), "a.txt\nB\nb\nB.txt\nc/\nc/.gitignore\nc/d/\ndist\nlink");
    // Depth counts from the start, so depth 9 from "c" reaches c/d/e/f.txt. Paths still print
    // relative to the root.
    EXPECT_EQ(list("c", 9), "c/.gitignore\nc/d/\nc/d/e/\nc/d/e/f.txt");
}

TEST_F(WalkTest, ListStopsAtTwoThousandLines)
{
    // Every name has five digits (10000 to 12499), so text order equals number order and the cut
    // at 2000 lines ends exactly at f11999.
    for (int i = 0; i < 2500; ++i)
        file("many/f" + std::to_string(10000 + i));
    auto lines = split_lines(list("many", 1));
    ASSERT_EQ(lines.size(), 2000u);
    EXPECT_EQ(lines.front(), "many/f10000");
    EXPECT_EQ(lines.back(), "many/f11999");
}

TEST_F(WalkTest, OwnDataFolderIsNeverEntered)
{
    // The user picked a folder that holds the program's data folder (their home, say).
    file(".local/share/app/programs.json", "secret token");
    file(".local/share/app/prefs.json", "secret token");
    file(".local/share/other.txt", "token");
    file("notes.txt", "token");
    // The entry in own_dirs and everything below it are skipped by both listing and search. The
    // sibling other.txt stays visible.
    scope.own_dirs = {root / ".local/share/app"};
    EXPECT_EQ(list("", 8), ".local/\n.local/share/\n.local/share/other.txt\nnotes.txt");
    EXPECT_EQ(search("token"), ".local/share/other.txt:1:token\nnotes.txt:1:token");
    // A start inside the data folder sees nothing of it either.
    EXPECT_EQ(list(".local/share/app", 2), "");
    // A folder named like it with more letters is not inside it.
    file(".local/share/app2/a.txt", "token");
    // A search confined to app2 by the glob still finds its file, so the own-folder test is not a
    // plain text-prefix check.
    EXPECT_EQ(search("token", "**/app2/*"), ".local/share/app2/a.txt:1:token");
}

TEST_F(WalkTest, TheProgramsOwnTemporaryFilesAreNeitherListedNorSearched)
{
    // A write's new text left under its temporary name by a kill; names that only look alike are
    // the user's, and so is a folder of that name.
    file(".qm-0123456789abcdef.tmp", "token\n");
    file("sub/.qm-fedcba9876543210.tmp", "token\n");
    file(".qm-notours.tmp", "token\n");
    file(".qm-0123456789ABCDEF.tmp", "token\n");
    file(".qm-0123456789abcdef0.tmp", "token\n");
    file("x.qm-0123456789abcdef.tmp", "token\n");
    file(".qm-aaaaaaaaaaaaaaaa.tmp/in.txt", "token\n");
    // Only the two files named ".qm-" plus sixteen lowercase hex digits plus ".tmp" vanish.
    // Uppercase digits, seventeen digits, a non-hex tail, a prefix before the dot and a folder of
    // the right form are all kept.
    EXPECT_EQ(list("", 3),
              ".qm-0123456789ABCDEF.tmp\n.qm-0123456789abcdef0.tmp\n.qm-aaaaaaaaaaaaaaaa.tmp/\n"
              ".qm-aaaaaaaaaaaaaaaa.tmp/in.txt\n.qm-notours.tmp\nsub/\nx.qm-0123456789abcdef.tmp");
    EXPECT_EQ(search("token"),
              ".qm-0123456789ABCDEF.tmp:1:token\n.qm-0123456789abcdef0.tmp:1:token\n"
              ".qm-aaaaaaaaaaaaaaaa.tmp/in.txt:1:token\n.qm-notours.tmp:1:token\n"
              "x.qm-0123456789abcdef.tmp:1:token");
}

TEST_F(WalkTest, NamesThatAreNotUtf8)
{
    file(std::string("bad\xFFname.txt"), "hit\n");
    // The 0xFF byte that is not valid UTF-8 comes out as U+FFFD (bytes EF BF BD), in listings and
    // in search hits alike.
    EXPECT_EQ(list("", 1), "bad\xEF\xBF\xBDname.txt");
    EXPECT_EQ(search("hit"), "bad\xEF\xBF\xBDname.txt:1:hit");
}

TEST_F(WalkTest, SearchLinesAndLimits)
{
    file("a.txt", "one\r\ntwo abc\nthree\n");
    file("long.txt", std::string(301, 'x') + "\n" + std::string(300, 'y') + "\n");
    file("bin.dat", std::string("abc\0", 4));
    std::string late_zero(8001, 'a');
    late_zero += '\0';
    file("late.dat", late_zero + "\nabc\n");
    file("big.txt", "abc\n" + std::string(524289 - 4, 'z'));
    file("sub/link-target.txt", "abc\n");
    fs::create_symlink(root / "sub", root / "zlink");

    EXPECT_EQ(search("a.c"), "a.txt:2:two abc\nlate.dat:2:abc\nsub/link-target.txt:1:abc");
    EXPECT_EQ(search("^t"), "a.txt:2:two abc\na.txt:3:three");
    EXPECT_EQ(search("one$"), "a.txt:1:one");
    // A 301-character matching line is cut to 300 characters plus "...". The 300-character line
    // below comes back whole.
    EXPECT_EQ(search("x{301}"), "long.txt:1:" + std::string(300, 'x') + "...");
    EXPECT_EQ(search("y"), "long.txt:2:" + std::string(300, 'y'));
    // "(" is not a valid regex, yet it compiles (the helper raises no failure) and is matched as
    // literal text once a file contains it.
    EXPECT_EQ(search("("), "");
    file("paren.txt", "f(x)\n");
    EXPECT_EQ(search("("), "paren.txt:1:f(x)");
    auto query = SearchQuery::compile("abc", std::nullopt);
    ASSERT_TRUE(query);
    // A single-file search prints the same "path:line:text" form, using the display path it was
    // given.
    EXPECT_EQ(search_single_file(scope, *query, root / "a.txt", "a.txt"), "a.txt:2:two abc");
    // An empty pattern is refused at compile time.
    EXPECT_FALSE(SearchQuery::compile("", std::nullopt));
}

TEST_F(WalkTest, WholeFilePassFindsWhatLinesFind)
{
    // Patterns whose whole-text match can start before the line that matches alone, or span
    // lines, or match the empty line: every answer must equal the line-by-line one.
    file("t.txt", "alpha\nbeta gamma\n\nend beta\nx\n");
    // Over the whole text, "a\s+b" could join "alpha" to "beta". Matching is per line, so nothing
    // is reported.
    EXPECT_EQ(search("a\\s+b"), "");
    EXPECT_EQ(search("^$"), "t.txt:3:");
    EXPECT_EQ(search("beta$"), "t.txt:4:end beta");
    // \A matches at the start of each line here, not only at the start of the file.
    EXPECT_EQ(search("\\Abeta"), "t.txt:2:beta gamma");
    EXPECT_EQ(search("(?i)END"), "t.txt:4:end beta");
    EXPECT_EQ(search("a\\n?b|x"), "t.txt:5:x");
    // Each hit is one line's own match, never a run that spans several lines.
    EXPECT_EQ(search("[^z]+a$"), "t.txt:1:alpha\nt.txt:2:beta gamma\nt.txt:4:end beta");
}

TEST_F(WalkTest, SearchStopsAtTwoHundredMatchesAndTheFileLimit)
{
    std::string text;
    for (int i = 0; i < 150; ++i)
        text += "hit\n";
    file("a.txt", text);
    file("b.txt", text);
    auto lines = split_lines(search("hit"));
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.back(), "b.txt:50:hit");

    scope.file_limit = 1;
    // With file_limit set to 1 only a.txt is searched, so all 150 of its hits come back and none
    // from b.txt.
    EXPECT_EQ(split_lines(search("hit")).size(), 150u);
}

TEST_F(WalkTest, GlobFilter)
{
    file("src/a.rs", "hit");
    file("src/b.ts", "hit");
    file("tests/c.rs", "hit");
    file("tests/d.ts", "hit");
    file("e.md", "hit");
    // Comma-separated globs combine, and a leading "!" excludes: .rs files are kept except those
    // under tests/.
    EXPECT_EQ(search("hit", "*.rs,!tests/**"), "src/a.rs:1:hit");
    EXPECT_EQ(search("hit", "{src,tests}/**/*.ts"), "src/b.ts:1:hit\ntests/d.ts:1:hit");
    // A glob of blanks alone filters nothing.
    EXPECT_EQ(search("hit", "   "), search("hit"));
    // With the start "src", e.md lies outside the search, so only src/a.rs matches the brace
    // alternatives.
    EXPECT_EQ(search("hit", "*.{md,rs}", "src"), "src/a.rs:1:hit");
    // A glob ending in "/" matches no file.
    EXPECT_EQ(search("hit", "src/"), "");
    // "[!a-]" is a negated class; "e" is neither "a" nor "-", so e.md matches.
    EXPECT_EQ(search("hit", "[!a-]*.md"), "e.md:1:hit");
    // Eleven two-way brace groups would expand to 2^11 = 2048 alternatives, and compile refuses
    // this glob.
    EXPECT_FALSE(SearchQuery::compile("hit", "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}"));
}

TEST(WalkHelpers, SortKey)
{
    EXPECT_EQ(sort_key("ABC"), "abc");
    // Lowercasing also covers letters outside ASCII.
    EXPECT_EQ(sort_key("ÉCOLE"), "école");
}

}  // namespace
}  // namespace qm::code
