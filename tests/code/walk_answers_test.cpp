// The list and search tools' answers on one fixed folder, compared byte for byte with answers
// recorded in tests/code/data/walk_answers.txt. The folder mixes the cases the walks treat
// specially (ignore files at several levels, the exclude file, always-skipped folders, links,
// names and contents that are not UTF-8, CRLF lines, binary and oversized files, long lines) with
// a generated part of nested folders whose ignore files are drawn from a list; the table runs
// list depths, literal and regular-expression patterns (anchors, inline flags, classes, U+FFFD)
// and glob filters over it. Set QM_RECORD_WALK_ANSWERS=1 to write the file again after a change
// that is meant to change answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "code/tools.h"
#include "core/strict_json.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so rel may name a file several levels down.
void put(const fs::path& root, const std::string& rel, std::string_view content)
{
    fs::create_directories((root / rel).parent_path());
    test::write_file(root / rel, content);
}

// The hand-made part: one file or folder for each case the walks decide on.
void make_fixed_part(const fs::path& root)
{
    // Each rule here has a file below that it decides on: a negation, a rooted folder, a
    // folder-only pattern, a comment, an escaped '#', an escaped trailing space, and an uppercase
    // extension.
    put(root, ".gitignore", "*.log\n!keep.log\n/build/\ntmp*/\n# comment\n\\#hash\nsp\\ \n*.LOCK\nignored_dir/\n");
    put(root, ".git/info/exclude", "excluded.txt\n");
    // The metadata file contains the search word, so any answer that shows it would mean .git was
    // read.
    put(root, ".git/config", "needle in git metadata\n");
    put(root, "excluded.txt", "needle excluded\n");
    put(root, "keep.log", "needle kept log\n");
    put(root, "x.log", "needle ignored log\n");
    put(root, "#hash", "needle hash\n");
    put(root, "sp ", "needle space\n");
    put(root, "a.LOCK", "needle lock\n");
    put(root, "build/out.txt", "needle build\n");
    put(root, "tmp1/t.txt", "needle tmp\n");
    put(root, "ignored_dir/i.txt", "needle ignored dir\n");
    put(root, "node_modules/m.js", "needle node\n");
    put(root, "dist/d.js", "needle dist\n");
    // A plain file named dist, beside the dist folder above, to tell skipping a folder apart from
    // skipping a name.
    put(root, "sub/dist", "needle dist file\n");
    // A nested ignore file brings *.log back under src, ignores gen/, and roots /only_here.txt at
    // src, not at the top.
    put(root, "src/.gitignore", "!*.log\ngen/\n/only_here.txt\n");
    put(root, "src/inner.log", "needle inner log\n");
    put(root, "src/only_here.txt", "needle only here\n");
    put(root, "src/gen/g.txt", "needle generated\n");
    // The top-level "/build/" is rooted, so this build folder under src is not covered by it.
    put(root, "src/build/out.txt", "needle src build\n");
    // Case, indentation and a second word on separate lines, for the anchor, case and alternation
    // patterns.
    put(root, "src/a.rs", "fn needle() {}\nlet haystack = 1;\nNeedle upper\n  needle indented\n");
    put(root, "src/b.RS", "needle b\n");
    put(root, "src/lib/deep/x.ts", "const needle = 'abc';\nconst a_c = 123;\n");
    put(root, "tests/t.rs", "needle test\n");
    put(root, "tests/t.ts", "needle test ts\n");
    // B.txt and b.txt differ only in case, which fixes how names are ordered.
    put(root, "B.txt", "needle B\n");
    put(root, "b.txt", "needle b\n");
    put(root, "a.txt", "abc\na.c\naxc\n(paren\n");
    // A name and contents with non-ASCII bytes, for ordering and matching.
    put(root,
        "\xC3\x9C"
        "ber.txt",
        "needle \xC3\xA9t\xC3\xA9\n");
    put(root, "Zeta.txt", "needle zeta\n");
    // A name holding a byte that is never valid UTF-8.
    put(root, "name\xFF.txt", "needle bad name\n");
    // CRLF endings, an empty CRLF line, and a bare CR inside the last line.
    put(root, "crlf.txt", "needle one\r\nneedle\r\n\r\nlast needle\rmid\r\n");
    put(root, "invalid.txt", "ok needle\n\xFF\xFE needle\n\xC3 end\n\xEF\xBF\xBD real\n");
    put(root, "only_invalid.txt", "\xFE\xFF only\n");
    // The length argument keeps the NUL; built from the literal alone, the string would stop at
    // it.
    put(root, "binary.bin", std::string("needle\0rest\n", 12));
    std::string late(8000, 'x');
    late += std::string("\0needle\n", 8);
    // The NUL comes only after 7 + 8000 = 8007 bytes, following a first line that matches.
    put(root, "late_nul.txt", "needle\n" + late);
    std::string long_line = "needle ";
    for (int i = 0; i < 120; ++i)
        long_line += "\xC3\xA9";
    long_line += std::string(200, 'z');
    put(root, "long.txt", long_line + "\n" + std::string(300, 'n') + "eedle\n" + std::string(293, 'q') + "needle\n");
    // One line of 524289 bytes comes before the matching line, so the file totals 524289 + 1 + 7 =
    // 524297 bytes.
    put(root, "big.txt", std::string(524289, 'n') + "\nneedle\n");
    // 524280 + 1 + 6 = 524287 bytes, with no final newline.
    put(root, "exact.txt", std::string(524280, 'y') + "\nneedle");
    put(root, "empty.txt", "");
    put(root, "nofinal.txt", "first\nneedle last");
    // Links to a folder inside, to a file inside, and to a folder outside the project.
    fs::create_symlink("src", root / "link_dir");
    fs::create_symlink("a.txt", root / "link_file");
    fs::create_symlink("/etc", root / "link_out");
    fs::create_directories(root / "empty_dir");
}

// The generated part: nested folders with ignore files drawn from a list, files of words.
void make_generated_part(const fs::path& root)
{
    // A fixed seed gives the same tree on every run, and the recorded answers rely on it: changing
    // the seed, the lists, or the order of the pick calls changes the answers.
    std::mt19937 rng(11);
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::vector<std::string> words = {"alpha", "beta", "gamma", "needle",      "word_17", "Delta",
                                            "x*y",   "a.c",  "tab\t", "caf\xC3\xA9", "END",     "0123"};
    const std::vector<std::string> ignores = {
        "*.log\n",
        "!keep*.log\n*.tmp\n",
        "/f2/\n",
        "d1/\n",
        "**/f3.txt\n",
        "f[0-2].txt\n",
        "!f1.txt\n",
        "*.TXT\n!f4.txt\n",
        "deep/**/*.md\n",
        "\xEF\xBB\xBF"
        "f5.*\n",
        "[!f]*.txt\n",
        "d?/\n",
        "",
    };
    // Forty folders, each 1 to 4 levels of d0 to d3 below gen, so the same path can be drawn more
    // than once.
    for (int folder = 0; folder < 40; ++folder) {
        std::string rel = "gen";
        const std::size_t depth = 1 + pick(4);
        for (std::size_t level = 0; level < depth; ++level)
            rel += "/d" + std::to_string(pick(4));
        fs::create_directories(root / rel);
        // About half the folders get an ignore file; the empty entry in the list gives some of
        // them one that is empty.
        if (pick(2) == 0)
            put(root, rel + "/.gitignore", ignores[pick(ignores.size())]);
        for (int file = 0; file < 8; ++file) {
            const char* ext[] = {".txt", ".log", ".md", ".tmp", ".TXT"};
            // Names are "keep" or "f", the file index, and one of five extensions, so the
            // keep*.log, f[0-2] and case rules all have something to match.
            std::string name = (pick(3) == 0 ? "keep" : "f") + std::to_string(file) + ext[pick(5)];
            std::string text;
            // Between 0 and 11 lines of 1 to 6 words each, with about one line in five ending in
            // CRLF.
            const std::size_t lines = pick(12);
            for (std::size_t l = 0; l < lines; ++l) {
                const std::size_t n = 1 + pick(6);
                for (std::size_t w = 0; w < n; ++w)
                    text += (w ? " " : "") + words[pick(words.size())];
                text += pick(5) == 0 ? "\r\n" : "\n";
            }
            put(root, rel + "/" + name, text);
        }
    }
}

// Each case's tool and arguments are written out as the header line of its answer.
struct Case {
    std::string tool;
    Json args;
};

// The order of this table is the order of the answers file, so adding, removing or reordering
// cases means recording again.
std::vector<Case> cases()
{
    std::vector<Case> table;
    for (int depth : {0, 1, 2, 3, 9})
        table.push_back({"list", {{"path", "."}, {"depth", depth}}});
    table.push_back({"list", {{"path", "src"}, {"depth", 3}}});
    table.push_back({"list", {{"path", "src/a.rs"}}});
    table.push_back({"list", {{"path", "gen"}, {"depth", 8}}});
    const std::vector<std::string> patterns = {
        "needle",
        "Needle",
        "(?i)needle",
        "need.e",
        "^needle",
        "needle$",
        "\\bneedle\\b",
        "(",
        "a.c",
        "\\Aneedle",
        "ne+dle|haystack",
        "[0-9]{3}",
        "\xEF\xBF\xBD",
        "\\x{FFFD}",
        "\xC3\xA9",
        ".",
        "x*",
        "needle\\r",
        "\\r",
        "zzz_not_there",
        "word_17",
        "(?m)^needle$",
        "caf\xC3\xA9|END",
        "(?s)needle.last",
        "x*y",
        "tab\t",
        "[[:upper:]]{3}",
        "Ne+dle",
        "HAYSTACK|Needle upper",
        "caf.",
        "\\d+",
        "q{293}needle",
        "needle\\z",
    };
    // Each pattern runs twice: over the whole project and over gen alone.
    for (const auto& pattern : patterns) {
        table.push_back({"search", {{"pattern", pattern}}});
        table.push_back({"search", {{"pattern", pattern}, {"path", "gen"}}});
    }
    // The list includes a blank glob, a bare folder with a trailing slash, braces, and a glob that
    // only excludes.
    const std::vector<std::string> globs = {"*.rs,!tests/**", "{src,tests}/**/*.ts", "   ",
                                            "*.log",          "**/deep/**",          "!*.txt",
                                            "src/",           "*.{txt,TXT}",         "gen/d1/**"};
    for (const auto& glob : globs)
        table.push_back({"search", {{"pattern", "needle"}, {"glob", glob}}});
    table.push_back({"search", {{"pattern", "needle"}, {"path", "src"}}});
    table.push_back({"search", {{"pattern", "needle"}, {"path", "src/a.rs"}}});
    table.push_back({"search", {{"pattern", "needle"}, {"path", "x.log"}}});
    // A glob that does not match an explicitly named file.
    table.push_back({"search", {{"pattern", "needle"}, {"path", "src/a.rs"}, {"glob", "*.ts"}}});
    table.push_back({"search", {{"pattern", "needle"}, {"path", "long.txt"}}});
    table.push_back({"search", {{"pattern", "needle"}, {"path", "invalid.txt"}}});
    return table;
}

std::string answers_path()
{
    return (test::source_dir() / "code" / "data" / "walk_answers.txt").string();
}

TEST(WalkAnswers, SameAnswersAsRecorded)
{
    qm::test::TempHome home;
    const fs::path project = home.home() / "project";
    fs::create_directories(project);
    make_fixed_part(project);
    make_generated_part(project);
    const Folder folder{"fabcdefgh", "project", fs::canonical(project).string()};
    const fs::path data = home.data_home() / "qm-data";
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    // Streamed output is dropped; only the replies are compared.
    OutputSink sink = [](std::string_view) {};

    std::string got;
    for (const auto& c : cases()) {
        auto result = run_code_tool(data, folder, "s1", c.tool, c.args, default_shell(), stop, sink);
        got += "### " + c.tool + " " + json::write_compact(c.args) + "\n";
        // A failure is recorded by its code alone, without detail.
        got += result ? json::write_compact(*result) : std::string("error ") + to_string(result.error().code);
        got += "\n";
    }
    if (std::getenv("QM_RECORD_WALK_ANSWERS") != nullptr) {
        // Written in binary so the bytes go out as they are; the test then skips instead of
        // comparing.
        std::ofstream(answers_path(), std::ios::binary) << got;
        GTEST_SKIP() << "answers recorded";
    }
    const std::string expected = test::read_file(answers_path());
    // An empty or unreadable answers file fails here rather than passing against nothing.
    ASSERT_FALSE(expected.empty());
    // Case by case, so that a difference names its case.
    std::size_t g = 0, e = 0;
    // Both texts are cut at each "\n###". With "### a\nX\n### b\n", the first chunk is "### a\nX"
    // and the next starts at "###", one past the newline. When no header is left, find gives npos,
    // min takes the size, and the position moves past the end.
    while (g < got.size() || e < expected.size()) {
        const std::size_t g_end = std::min(got.find("\n###", g), got.size());
        const std::size_t e_end = std::min(expected.find("\n###", e), expected.size());
        ASSERT_EQ(got.substr(g, g_end - g), expected.substr(e, e_end - e));
        g = g_end + 1;
        e = e_end + 1;
    }
}

}  // namespace
}  // namespace qm::code
