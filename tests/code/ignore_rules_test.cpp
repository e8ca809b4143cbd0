/*
 * Tests the gitignore engine: glob to regex translation, parsing single lines into rules with
 * their flags, and loading rule files per folder for is_ignored. The central test builds a tree,
 * asks the real git check-ignore which paths it ignores, and requires the same verdict from
 * load_ignore_rules and is_ignored for each path. Brace expansion is checked for its results and
 * for the limits on result count, nesting depth and width.
 */
#include "code/gitignore/ignore_rules.h"

#include <gtest/gtest.h>

#include <set>

#include "code/gitignore/braces.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;

TEST(GlobTranslation, Table)
{
    // Outside a class, "*" and "?" never cross "/", and "**" forms become optional folder runs; a
    // negated class gets "/" added so it never matches a slash. A "[" that has no closing bracket
    // becomes a literal.
    struct Case {
        const char* glob;
        const char* regex;
    } cases[] = {
        {"*.log", "[^/]*\\.log"},
        {"doc/**/*.txt", "doc/(?:.*/)?[^/]*\\.txt"},
        {"**/build", "(?:.*/)?build"},
        {"a/**", "a/.*"},
        {"a**b", "a[^/]*b"},
        {"[!0-9]x?", "[^0-9/]x[^/]"},
        {"\\#x", "\\#x"},
        {"[", "\\["},
        {"[]x]", "[\\]x]"},
        {"[[:alpha:]]", "[[:alpha:]]"},
        {"[a\\-\\d]", "[a\\-d]"},
        {"a\\", "a\\\\"},
        {"x-y~z&", "x\\-y\\~z\\&"},
        {"[^a&]", "[^a\\&/]"},
        // A negated class ending in '-' keeps the '-' literal instead of making a range with '/'.
        {"[!a-]", "[^a\\-/]"},
        {"[!-]", "[^\\-/]"},
        {"[a-]", "[a-]"},
        {"é*", "é[^/]*"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(translate_glob(c.glob), c.regex) << c.glob;
}

TEST(ParseIgnoreLine, FlagsAndLinesWithoutRule)
{
    // Lines that give no rule: blank, comment, bare "!" or "/", a reversed range, an unknown class
    // name, and a lone byte order mark.
    for (const char* line : {"", "   ", "#x", "!", "/", "!/", "[z-a]", "[[:nope:]]", "\xEF\xBB\xBF"})
        EXPECT_FALSE(parse_ignore_line(line).has_value()) << line;

    // The leading "!" sets negated, the trailing slash sets dir_only and the leading slash sets
    // anchored.
    auto rule = parse_ignore_line("!/build/");
    ASSERT_TRUE(rule);
    EXPECT_TRUE(rule->negated);
    EXPECT_TRUE(rule->dir_only);
    EXPECT_TRUE(rule->anchored);

    // The byte order mark is stripped; a pattern without a slash matches in any folder, and here
    // "X.LoG" matches "*.LOG".
    auto name_rule = parse_ignore_line("\xEF\xBB\xBF*.LOG");
    ASSERT_TRUE(name_rule);
    EXPECT_FALSE(name_rule->anchored);
    EXPECT_TRUE(rule_matches(*name_rule, "a/b/x.log", false));
    EXPECT_TRUE(rule_matches(*name_rule, "X.LoG", false));

    // Only a "#" in the first column starts a comment.
    EXPECT_TRUE(parse_ignore_line(" #x").has_value());
    // A backslash keeps the trailing space, while unescaped trailing spaces are trimmed.
    auto escaped_space = parse_ignore_line("foo\\ ");
    ASSERT_TRUE(escaped_space);
    EXPECT_TRUE(rule_matches(*escaped_space, "foo ", false));
    EXPECT_FALSE(rule_matches(*escaped_space, "foo", false));
    auto trailing = parse_ignore_line("foo   ");
    ASSERT_TRUE(trailing);
    EXPECT_TRUE(rule_matches(*trailing, "foo", false));

    // The negated class never matches "/".
    auto negated_class = parse_ignore_line("d/x[!a]y");
    ASSERT_TRUE(negated_class);
    EXPECT_FALSE(rule_matches(*negated_class, "d/x/y", false));
    EXPECT_TRUE(rule_matches(*negated_class, "d/xby", false));

    auto dash = parse_ignore_line("[!a-]z");
    ASSERT_TRUE(dash);
    EXPECT_TRUE(rule_matches(*dash, "bz", false));
    EXPECT_TRUE(rule_matches(*dash, ".z", false));
    EXPECT_FALSE(rule_matches(*dash, "-z", false));
    EXPECT_FALSE(rule_matches(*dash, "az", false));

    // A dir_only rule matches only when the path is a folder.
    auto dir_rule = parse_ignore_line("build/");
    ASSERT_TRUE(dir_rule);
    EXPECT_TRUE(rule_matches(*dir_rule, "src/build", true));
    EXPECT_FALSE(rule_matches(*dir_rule, "src/build", false));
}

TEST(IgnoreRules, AlwaysIgnoredFoldersAndOversizedFiles)
{
    test::TempDir dir;
    // Negations in .gitignore cannot bring back node_modules or dist folders; a file named dist
    // and a folder named Target are not ignored.
    test::write_file(dir.path() / ".gitignore", "!node_modules\n!dist\n");
    auto rules = load_ignore_rules(dir.path(), "");
    EXPECT_TRUE(is_ignored(rules, "node_modules", true, "node_modules"));
    EXPECT_TRUE(is_ignored(rules, "dist", true, "a/dist"));
    EXPECT_FALSE(is_ignored(rules, "dist", false, "dist"));
    EXPECT_FALSE(is_ignored(rules, "Target", true, "Target"));

    // "*.txt\n" is 6 bytes, plus max minus 5 "#" bytes, gives max plus 1; the oversized file is
    // dropped whole, so a.txt is not ignored.
    test::write_file(dir.path() / ".gitignore", "*.txt\n" + std::string(max_ignore_file_bytes - 5, '#'));
    EXPECT_EQ(fs::file_size(dir.path() / ".gitignore"), max_ignore_file_bytes + 1);
    EXPECT_FALSE(is_ignored(load_ignore_rules(dir.path(), ""), "a.txt", false, "a.txt"));
    // A byte that is not UTF-8 drops every rule of the file.
    test::write_file(dir.path() / ".gitignore", "*.txt\n\xFF\n");
    EXPECT_FALSE(is_ignored(load_ignore_rules(dir.path(), ""), "a.txt", false, "a.txt"));
    // With CRLF lines, only the invalid "[z-a]" line is skipped and "*.txt" still applies.
    test::write_file(dir.path() / ".gitignore", "*.txt\r\n[z-a]\r\n");
    EXPECT_TRUE(is_ignored(load_ignore_rules(dir.path(), ""), "a.txt", false, "a.txt"));
}

// Runs git in the folder with the input and returns its output.
std::string run_git(const fs::path& root, std::vector<std::string> args, std::string_view input = {})
{
    // The git used for the reference verdicts comes from PATH.
    auto git = platform::resolve_command("git", std::getenv("PATH"), "/");
    EXPECT_TRUE(git);
    platform::SpawnOptions options;
    options.program = *git;
    options.args = std::move(args);
    options.cwd = root;
    options.in = platform::Stdio::pipe;
    options.out = platform::Stdio::pipe;
    auto child = platform::spawn(options);
    EXPECT_TRUE(child);
    // Closing stdin after writing lets check-ignore reach the end of its input and exit.
    auto in = child->take_stdin();
    EXPECT_TRUE(in.write_all(input));
    in.close();
    auto out = child->take_stdout();
    auto text = platform::read_all(out).text;
    child->wait_for();
    return text;
}

// The paths git check-ignore calls ignored.
std::set<std::string> git_ignored(const fs::path& root, const std::vector<std::string>& paths)
{
    std::string input;
    for (const auto& p : paths)
        input += p + "\n";
    // With --stdin, check-ignore prints each ignored path on its own line; --no-index also judges
    // files it does not track.
    auto text = run_git(root, {"check-ignore", "--no-index", "--stdin"}, input);
    std::set<std::string> ignored;
    std::size_t start = 0;
    // Only text ending in a newline is taken; a final piece with no newline is dropped.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        ignored.insert(text.substr(start, end - start));
    return ignored;
}

TEST(IgnoreRules, SameVerdictsAsGitCheckIgnore)
{
    // A temporary home and GIT_CONFIG_NOSYSTEM keep user and system git settings from adding
    // excludes of their own.
    test::TempHome home;
    test::ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
    test::TempDir dir;
    const fs::path root = dir.path();
    run_git(root, {"init", "-q", "."});
    fs::create_directories(root / ".git/info");
    // The info/exclude rules sit below .gitignore, whose "!unexcluded.md" brings that file back.
    test::write_file(root / ".git/info/exclude", "excluded.md\nunexcluded.md\n");
    test::write_file(root / ".gitignore",
                     "*.log\n!keep.log\n/build\nout/\ndoc/**/*.txt\n**/tmp\n\\#hash\ntrail\\ \nspaces   \n"
                     "[!a]x.dat\n[]x]y\n!unexcluded.md\n# comment\nsub/deep/*.c\n*.bin\n!important.bin\n"
                     "[!a-]q\nlogs/**\n");
    // The sub folder's rules override its parent's: "!*.log" brings its logs back and "/anch" is
    // anchored to sub alone.
    test::write_file(root / "sub/.gitignore", "!*.log\nlocal.txt\n/anch\n");
    fs::create_directories(root / "sub/deeper");

    struct Entry {
        std::string path;
        bool is_dir;
    };
    const std::vector<Entry> entries = {
        {"a.log", false},
        {"keep.log", false},
        {"src/x.log", false},
        {"build", true},
        {"src/build", true},
        {"out", true},
        {"src/out", true},
        {"doc/out", false},
        {"doc/a/b/c.txt", false},
        {"doc/c.txt", false},
        {"doc/c.md", false},
        {"tmp", true},
        {"src/deep/tmp", true},
        {"#hash", false},
        {"trail ", false},
        {"trail", false},
        {"spaces", false},
        {"bx.dat", false},
        {"ax.dat", false},
        {"]y", false},
        {"xy", false},
        {"zy", false},
        {"sub/a.log", false},
        {"sub/local.txt", false},
        {"sub/anch", false},
        {"sub/deeper/anch", false},
        {"excluded.md", false},
        {"unexcluded.md", false},
        {"sub/deep/x.c", false},
        {"sub/x.c", false},
        {"a.bin", false},
        {"important.bin", false},
        {"bq", false},
        {"-q", false},
        {".q", false},
        {"logs", true},
        {"logs/x", false},
        {"logs/a/b", true},
    };
    std::vector<std::string> paths;
    for (const auto& e : entries) {
        if (e.is_dir)
            fs::create_directories(root / e.path);
        else {
            fs::create_directories((root / e.path).parent_path());
            test::write_file(root / e.path, "");
        }
        paths.push_back(e.path);
    }
    auto expected = git_ignored(root, paths);
    // An empty expected set would let the comparison pass without testing anything.
    ASSERT_FALSE(expected.empty());
    for (const auto& e : entries) {
        // Rules are loaded for the entry's parent folder; the name is its last component and the
        // full relative path is passed too.
        auto slash = e.path.rfind('/');
        std::string folder = slash == std::string::npos ? "" : e.path.substr(0, slash);
        std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
        auto rules = load_ignore_rules(root, folder);
        EXPECT_EQ(is_ignored(rules, name, e.is_dir, e.path), expected.contains(e.path)) << e.path;
    }
}

TEST(ExpandBraces, Table)
{
    using List = std::vector<std::string>;
    // Groups expand left to right as a product, nested groups flatten, an unclosed brace stays
    // literal, "{}" and the empty pattern give one empty string, and a backslash before "{" does
    // not stop expansion.
    struct Case {
        const char* pattern;
        List expected;
    } cases[] = {
        {"*.{js,ts}", {"*.js", "*.ts"}},
        {"a{b,{c,d}}e", {"abe", "ace", "ade"}},
        {"x{a,b}{1,2}", {"xa1", "xa2", "xb1", "xb2"}},
        {"a{b,c}d{e,f}", {"abde", "abdf", "acde", "acdf"}},
        {"{a,{b,c}}", {"a", "b", "c"}},
        {"{}", {""}},
        {"", {""}},
        {"x{y}", {"xy"}},
        {"a{b}c", {"abc"}},
        {"x{y,z", {"x{y,z"}},
        {"\\{a,b}", {"\\a", "\\b"}},
        {"{src,tests}/**/*.ts", {"src/**/*.ts", "tests/**/*.ts"}},
    };
    for (const auto& c : cases) {
        auto got = expand_braces(c.pattern);
        ASSERT_TRUE(got) << c.pattern;
        EXPECT_EQ(*got, c.expected) << c.pattern;
    }
}

TEST(ExpandBraces, CapsInsteadOfExhaustingMemoryOrStack)
{
    // Forty pairs would give 2^40 results, so expansion is refused.
    std::string forty_pairs;
    for (int i = 0; i < 40; ++i)
        forty_pairs += "{a,b}";
    EXPECT_FALSE(expand_braces(forty_pairs));
    // Nesting 100000 levels deep is refused.
    std::string nested = std::string(100000, '{') + "x" + std::string(100000, '}');
    EXPECT_FALSE(expand_braces(nested));
    // A single group of 5001 empty alternatives is refused.
    std::string wide = "{" + std::string(5000, ',') + "}";
    EXPECT_FALSE(expand_braces(wide));
    std::string ten_pairs;
    for (int i = 0; i < 10; ++i)
        ten_pairs += "{a,b}";
    // Ten pairs give 2^10 = 1024 results and are accepted; an eleventh pair, 2048 results, is
    // refused; 32 levels of nesting are accepted.
    auto ok = expand_braces(ten_pairs);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 1024u);
    EXPECT_FALSE(expand_braces(ten_pairs + "{a,b}"));
    std::string deep = std::string(32, '{') + "x" + std::string(32, '}');
    EXPECT_TRUE(expand_braces(deep));
}

}  // namespace
}  // namespace qm::code
