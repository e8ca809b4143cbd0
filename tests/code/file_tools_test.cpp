/*
 * Exercises the read, edit and write file tools against a temporary folder, checking their JSON
 * answers, the bytes left on disk and the error codes they return. SetUp creates a canonical root
 * and a separate data folder whose checkpoint store receives snapshots for session "s1". The
 * helpers pass the fixture's context and checkpoint target to each tool call, so a test supplies
 * only the path and texts. Coverage runs from line numbering, size and binary limits, edit
 * matching and line-end handling, and unified diffs, through writes that change nothing and skip
 * the checkpoint, to simultaneous edits and a write refused through a directory link.
 */
#include "code/file_tools.h"

#include "code/text_rules.h"
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>

#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;

class FileTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir.path() / "root");
        fs::create_directories(m_dir.path() / "data");
        // fs::canonical resolves any links in the temporary folder's own path, so the root is the
        // folder's real location.
        m_context.root = fs::canonical(m_dir.path() / "root");
        // The checkpoint store sits under the data folder, outside the root, and is keyed by
        // session "s1"; has_checkpoint looks for that session's manifest.
        m_target = CheckpointTarget{m_dir.path() / "data/code-checkpoints", "s1",
                                    Folder{"f12345678", "root", m_context.root.string()}};
    }
    void put(const std::string& name, std::string_view bytes) { qm::test::write_file(m_context.root / name, bytes); }
    std::string get(const std::string& name) { return qm::test::read_file(m_context.root / name); }
    CodeResult<Json> read(std::string_view path, std::uint64_t from = 1, std::uint64_t count = 800)
    {
        return read_file_tool(m_context, path, from, count);
    }
    CodeResult<Json> edit(std::string_view path, std::string_view old_text, std::string_view new_text, bool all = false)
    {
        return edit_file_tool(m_context, path, old_text, new_text, all, m_target);
    }
    CodeResult<Json> write(std::string_view path, std::string_view content)
    {
        return write_file_tool(m_context, path, content, m_target);
    }
    bool has_checkpoint() { return fs::exists(m_target.store / "s1/manifest.json"); }
    // Builds the two error shapes the tools return: failed nests a detail under
    // coding_command_failed, and code gives a top-level code with no detail.
    static CodeError failed(ResultCode detail) { return {ResultCode::coding_command_failed, detail}; }
    static CodeError code(ResultCode c) { return {c, std::nullopt}; }

    qm::test::TempDir m_dir;
    ToolContext m_context;
    CheckpointTarget m_target;
};

TEST_F(FileTools, ReadNumbersLinesWithinItsLimits)
{
    put("three.txt", "one\ntwo\r\nthree\n");
    EXPECT_EQ(json::write_compact(*read("three.txt", 2, 1)), R"({"text":"2\ttwo","total":3})");
    EXPECT_EQ(read("three.txt")->at("text"), "1\tone\n2\ttwo\n3\tthree");
    // A start past the last line yields empty text rather than an error.
    EXPECT_EQ(read("three.txt", 5, 1)->at("text"), "");
    EXPECT_EQ(read("three.txt", 0, 0)->at("text"), "1\tone");
    put("crlf.txt", "a\r\nb\r\n");
    EXPECT_EQ(json::write_compact(*read("crlf.txt")), R"({"text":"1\ta\n2\tb","total":2})");
    put("empty.txt", "");
    EXPECT_EQ(json::write_compact(*read("empty.txt")), R"({"text":"","total":0})");

    std::string many;
    for (int i = 0; i < 900; ++i)
        many += "x\n";
    put("many.txt", many);
    // 900 lines with 5000 asked for: only 800 come back, joined by 799 newlines.
    std::string text = read("many.txt", 1, 5000)->at("text");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 799);  // 800 lines

    // Exactly max_text_file_bytes is accepted; a single byte more is refused as
    // coding_file_too_big.
    put("max.bin", std::string(max_text_file_bytes, 'a'));
    EXPECT_TRUE(read("max.bin"));
    put("over.bin", std::string(max_text_file_bytes + 1, 'a'));
    EXPECT_EQ(read("over.bin").error(), code(ResultCode::coding_file_too_big));
    // A NUL at offset 7999 marks the file binary, while a NUL at offset 8000 is not seen and the
    // read succeeds.
    put("nul7999", std::string(7999, 'a') + '\0');
    EXPECT_EQ(read("nul7999").error(), failed(ResultCode::binary));
    put("nul8000", std::string(8000, 'a') + '\0');
    EXPECT_TRUE(read("nul8000"));
    fs::create_directories(m_context.root / "dir");
    EXPECT_EQ(read("dir").error(), failed(ResultCode::is_dir));
    EXPECT_EQ(read("missing").error(), failed(ResultCode::not_found));
    EXPECT_EQ(read(".").error(), (CodeError{ResultCode::coding_path_outside, ResultCode::empty}));
}

TEST_F(FileTools, EditCases)
{
    struct Case {
        const char* name;
        std::string before;
        std::string old_text, new_text;
        bool all;
        std::optional<CodeError> error;
        std::string after;
    };
    // Each row writes before, runs one edit and compares the file with after; every failing row
    // expects the file left unchanged. LF texts match inside a CRLF file and the CRLF endings are
    // kept, while a file with mixed endings is written back with LF.
    const Case cases[] = {
        {"unique", "a\nb\nc\n", "b", "B", false, std::nullopt, "a\nB\nc\n"},
        {"repeated", "x\nx\n", "x", "y", false, code(ResultCode::coding_text_repeated), "x\nx\n"},
        {"repeated, all", "x\nx\n", "x", "y", true, std::nullopt, "y\ny\n"},
        {"not found", "a\n", "zz", "y", false, code(ResultCode::coding_text_not_found), "a\n"},
        {"empty old text", "a\n", "", "y", false, failed(ResultCode::bad_args), "a\n"},
        {"crlf file, lf texts", "a\r\nb\r\nc\r\n", "a\nb", "a\nB", false, std::nullopt, "a\r\nB\r\nc\r\n"},
        {"mixed line ends become lf", "a\r\nb\nc\n", "c", "C", false, std::nullopt, "a\nb\nC\n"},
        {"no final newline", "a\nlast", "last", "end", false, std::nullopt, "a\nend"},
        {"not utf-8", "caf\xe9\n", "caf", "x", false, failed(ResultCode::not_utf8), "caf\xe9\n"},
        {"binary", std::string("a\0b", 3), "a", "x", false, failed(ResultCode::binary), std::string("a\0b", 3)},
        {"same result", "a\n", "a", "a", false, std::nullopt, "a\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("f.txt", c.before);
        auto result = edit("f.txt", c.old_text, c.new_text, c.all);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result) << to_string(result.error().code);
        }
        EXPECT_EQ(get("f.txt"), c.after);
    }
    // Editing a file that does not exist fails with not_found under coding_command_failed.
    EXPECT_EQ(edit("nothing.txt", "a", "b").error(), failed(ResultCode::not_found));
}

TEST_F(FileTools, EditAnswersTheDiffWithItsCounts)
{
    put("f.txt", "a\r\nb\r\nc\r\n");
    auto result = edit("f.txt", "b\n", "B\n");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("diff"),
              "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
    EXPECT_EQ(result->at("added"), 1);
    EXPECT_EQ(result->at("removed"), 1);

    // When the last line lacks a newline, both its removed and its added version carry the "No
    // newline at end of file" marker.
    put("n.txt", "a\nlast");
    auto last = edit("n.txt", "last", "end");
    EXPECT_EQ(last->at("diff"),
              "diff --git a/n.txt b/n.txt\n--- a/n.txt\n+++ b/n.txt\n@@ -1,2 +1,2 @@\n a\n-last\n"
              "\\ No newline at end of file\n+end\n\\ No newline at end of file\n");
    put("t.txt", "x\nx\n");
    // With all set, both "x" lines are replaced, so removed counts 2.
    EXPECT_EQ(edit("t.txt", "x", "y", true)->at("removed"), 2);
    // Replacing "y" with "y" changes nothing: zero counts and an empty diff.
    EXPECT_EQ(json::write_compact(*edit("t.txt", "y", "y", true)), R"({"added":0,"removed":0,"diff":""})");
}

TEST_F(FileTools, WriteKeepsCrlfCreatesFoldersAndSkipsNoChange)
{
    // The folders a/b do not exist yet; the diff of a new file reads from /dev/null with mode
    // 100644 and a hunk -0,0 +1,2.
    auto fresh = write("a/b/c.txt", "x\ny\n");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(get("a/b/c.txt"), "x\ny\n");
    EXPECT_EQ(fresh->at("added"), 2);
    EXPECT_EQ(fresh->at("diff"),
              "diff --git a/a/b/c.txt b/a/b/c.txt\nnew file mode 100644\n--- /dev/null\n+++ b/a/b/c.txt\n"
              "@@ -0,0 +1,2 @@\n+x\n+y\n");

    put("crlf.txt", "a\r\nb\r\n");
    // LF content written over a CRLF file is stored with CRLF endings.
    ASSERT_TRUE(write("crlf.txt", "a\nc\n"));
    EXPECT_EQ(get("crlf.txt"), "a\r\nc\r\n");
    ASSERT_TRUE(write("crlf.txt", "a\rz\n"));  // content with "\r" is written exactly
    EXPECT_EQ(get("crlf.txt"), "a\rz\n");

    put("same.txt", "same\n");
    // The store is removed first, so has_checkpoint staying false shows that an unchanged write
    // saved no checkpoint.
    fs::remove_all(m_target.store);
    EXPECT_EQ(json::write_compact(*write("same.txt", "same\n")), R"({"added":0,"removed":0,"diff":""})");
    EXPECT_FALSE(has_checkpoint());

    // An empty new file gives zero counts and an empty diff but is still created on disk.
    auto empty = write("empty.txt", "");
    EXPECT_EQ(json::write_compact(*empty), R"({"added":0,"removed":0,"diff":""})");
    EXPECT_TRUE(fs::exists(m_context.root / "empty.txt"));
    EXPECT_EQ(write("big.txt", std::string(max_text_file_bytes + 1, 'a')).error(),
              code(ResultCode::coding_file_too_big));
}

// Two edits of one file sent together: each reads the text the other wrote, so both land. Through
// a link, the file it leads to takes the same turns.
TEST_F(FileTools, EditsOfOneFileAtOnceBothLand)
{
    // A relative link: alias.txt leads to two.txt in the same folder.
    fs::create_symlink("two.txt", m_context.root / "alias.txt");
    for (int round = 0; round < 20; ++round) {
        put("two.txt", "line one\nline two\nline three\n");
        // The latch holds each of the three edits until all have arrived, so they start together.
        std::latch start(3);
        const auto edit_together = [&](std::string_view path, std::string_view from, std::string_view to) {
            start.arrive_and_wait();
            return edit(path, from, to);
        };
        auto first = std::async(std::launch::async, edit_together, "two.txt", "line one", "LINE ONE");
        auto second = std::async(std::launch::async, edit_together, "two.txt", "line two", "LINE TWO");
        auto third = std::async(std::launch::async, edit_together, "alias.txt", "line three", "LINE THREE");
        ASSERT_TRUE(first.get());
        ASSERT_TRUE(second.get());
        ASSERT_TRUE(third.get());
        // All three replacements must be present; twenty rounds give a lost update many chances to
        // appear.
        ASSERT_EQ(get("two.txt"), "LINE ONE\nLINE TWO\nLINE THREE\n") << "round " << round;
    }
}

TEST_F(FileTools, WriteNeverFollowsALinkThatAppearsInPlace)
{
    qm::test::TempDir outside;
    // out is a directory link to a folder outside the root; the write is refused with the symlink
    // detail and creates nothing there.
    fs::create_directory_symlink(outside.path(), m_context.root / "out");
    EXPECT_EQ(write("out/x.txt", "x").error(), (CodeError{ResultCode::coding_path_outside, ResultCode::symlink}));
    EXPECT_FALSE(fs::exists(outside.path() / "x.txt"));
}

}  // namespace
}  // namespace qm::code
