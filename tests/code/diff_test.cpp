/*
 * Checks make_file_diff against git itself: for each case, the hunks must equal what "git diff
 * --no-index -U3" prints for the same two texts, with git's function context cut from the hunk
 * headers. The added and removed counts must also equal the '+' and '-' lines of those hunks.
 * Further tests cover new, deleted and unchanged files, a long diff that is cut short but still
 * counts every line, and the line-end and binary helpers.
 */
#include "code/diff.h"

#include <gtest/gtest.h>

#include "code/git.h"
#include "code/text_rules.h"
#include "core/utf8.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

// git's own unified diff of two texts, from the first hunk on.
std::string git_hunks(const std::string& old_text, const std::string& new_text)
{
    // The texts go into files named "old" and "new" in a fresh folder, so git's file headers name
    // those files; only the part from the first "@@" is compared.
    qm::test::TempDir dir;
    qm::test::write_file(dir.path() / "old", old_text);
    qm::test::write_file(dir.path() / "new", new_text);
    platform::SpawnOptions options;
    options.program = *find_git();
    options.args = {"diff", "--no-index", "--no-color", "-U3", "old", "new"};
    options.cwd = dir.path();
    options.out = platform::Stdio::pipe;
    auto child = platform::spawn(options);
    EXPECT_TRUE(child);
    platform::Pipe out = child->take_stdout();
    // Stdout is read to its end before the child is waited for.
    std::string text = platform::read_all(out).text;
    child->wait_for();
    auto at = text.find("@@");
    // Identical texts give no hunk, so the result is empty.
    if (at == std::string::npos)
        return {};
    // Our hunk headers carry no function context: drop git's.
    std::string hunks;
    std::size_t pos = at;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        if (line.starts_with("@@ "))
            line = line.substr(0, line.find(" @@", 3) + 3);
        hunks += line + "\n";
        pos = end + 1;
    }
    return hunks;
}

// lines(1, 3) gives "line1\nline2\nline3\n"; when from is greater than to, the result is empty.
std::string lines(int from, int to, std::string_view prefix = "line")
{
    std::string out;
    for (int i = from; i <= to; ++i)
        out += std::string(prefix) + std::to_string(i) + "\n";
    return out;
}

TEST(UnifiedDiff, HunksMatchGitDiffNoIndex)
{
    struct Case {
        const char* name;
        std::string old_text, new_text;
    };
    const Case cases[] = {
        {"one changed line", lines(1, 10), lines(1, 4) + "changed\n" + lines(6, 10)},
        {"gap of six joins hunks", lines(1, 20), lines(1, 2) + "x\n" + lines(4, 9) + "y\n" + lines(11, 20)},
        {"gap of seven splits hunks", lines(1, 20), lines(1, 2) + "x\n" + lines(4, 10) + "y\n" + lines(12, 20)},
        {"insert at start", lines(1, 5), "first\n" + lines(1, 5)},
        {"insert after line 2", lines(1, 2), lines(1, 2) + "third\n"},
        {"old without final newline", "a\nb", "a\nc\n"},
        {"new without final newline", "a\nb\n", "a\nb"},
        {"both without final newline", "a\nb", "a\nc"},
        {"everything removed", lines(1, 3), ""},
        {"one line file", "x\n", "y\n"},
        {"repeated blocks", "a\nb\na\nb\na\n", "a\nb\na\na\nb\na\n"},
        {"large file, one change in the middle", lines(1, 2000), lines(1, 999) + "mid\n" + lines(1001, 2000)},
        {"large file, changes far apart", lines(1, 2000), "top\n" + lines(2, 1000) + lines(1002, 1999) + "end"},
        {"many equal lines, one more", std::string(2000, '\n'), std::string(2001, '\n')},
        {"many equal lines, one fewer in the middle", lines(1, 500) + std::string(300, '\n') + lines(501, 900),
         lines(1, 500) + std::string(299, '\n') + lines(501, 900)},
        {"indented code", "if (a) {\n  b();\n}\n\nif (c) {\n  d();\n}\n",
         "if (a) {\n  b();\n}\n\nif (x) {\n  y();\n}\n\nif (c) {\n  d();\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileDiff diff = make_file_diff("f.txt", c.old_text, c.new_text);
        auto at = diff.text.find("@@");
        ASSERT_NE(at, std::string::npos);
        // Before the first hunk there must be exactly the three header lines, with f.txt on both
        // sides.
        EXPECT_EQ(diff.text.substr(0, at), "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n");
        std::string hunks = diff.text.substr(at);
        EXPECT_EQ(hunks, git_hunks(c.old_text, c.new_text));
        std::uint64_t plus = 0, minus = 0;
        std::size_t pos = 0;
        while (pos < hunks.size()) {
            std::size_t end = hunks.find('\n', pos);
            if (hunks[pos] == '+')
                ++plus;
            if (hunks[pos] == '-')
                ++minus;
            pos = end + 1;
        }
        EXPECT_EQ(diff.added, plus);
        EXPECT_EQ(diff.removed, minus);
    }
}

TEST(UnifiedDiff, NewAndDeletedFilesAndNoChange)
{
    // An absent old text makes a new file, with "new file mode 100644", /dev/null on the old side
    // and the range -0,0.
    FileDiff fresh = make_file_diff("a.txt", std::nullopt, "x\ny\n");
    EXPECT_EQ(
        fresh.text,
        "diff --git a/a.txt b/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n");
    EXPECT_EQ(fresh.added, 2u);
    FileDiff gone = make_file_diff("a.txt", "x\n", std::nullopt);
    EXPECT_EQ(gone.text,
              "diff --git a/a.txt b/a.txt\ndeleted file mode 100644\n--- a/a.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n");
    // Equal texts give empty text, and so does an absent file that is created empty.
    EXPECT_EQ(make_file_diff("a.txt", "same\n", "same\n").text, "");
    EXPECT_EQ(make_file_diff("a.txt", std::nullopt, "").text, "");
}

TEST(UnifiedDiff, LongDiffsAreCutAt32000CharactersButCountEveryLine)
{
    std::string old_text, new_text;
    // Each line starts with "é", two bytes in UTF-8 but one character, so the 32000 asserted below
    // counts characters through count_chars, not bytes.
    for (int i = 0; i < 5000; ++i) {
        old_text += "é old " + std::to_string(i) + "\n";
        new_text += "é new " + std::to_string(i) + "\n";
    }
    FileDiff diff = make_file_diff("big.txt", old_text, new_text);
    // The counts cover all 5000 lines on each side, even though the text is cut.
    EXPECT_EQ(diff.added, 5000u);
    EXPECT_EQ(diff.removed, 5000u);
    EXPECT_EQ(qm::count_chars(diff.text), 32000u);
}

TEST(LineEnds, CrlfRules)
{
    // uses_crlf is true only when every line end is CRLF; text with no line end is false.
    EXPECT_TRUE(uses_crlf("a\r\nb\r\n"));
    EXPECT_FALSE(uses_crlf("a\r\nb\n"));
    EXPECT_FALSE(uses_crlf("ab"));
    EXPECT_EQ(to_crlf("a\nb\r\nc"), "a\r\nb\r\nc");
    // Only "\r\n" pairs become "\n"; a lone '\r' stays.
    EXPECT_EQ(crlf_to_lf("a\r\nb\rc"), "a\nb\rc");
    // A NUL at index 7999, inside the first 8000 bytes, makes the text binary; a NUL at index 8000
    // does not.
    EXPECT_TRUE(is_binary(std::string(7999, 'a') + '\0'));
    EXPECT_FALSE(is_binary(std::string(8000, 'a') + '\0'));
}

}  // namespace
}  // namespace qm::code
