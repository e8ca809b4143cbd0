/*
 * Tests the checks and formatting applied to a program draft before it is stored. check_draft
 * tidies the name and command and then tests the name, the command line and the settings in that
 * order, returning the first failing code. quote_word and format_command_line build the command
 * line the user is shown, and make_program_id picks ids that are not already in a list.
 */
#include "programs/drafts.h"

#include <set>

#include <gtest/gtest.h>

#include "tests/programs/tool_support.h"

namespace qm::programs {
namespace {

using test::draft;

// Repeats one n times, so chars(41, "é") is 41 characters but 82 bytes. The cases use this to show
// that the limits count characters.
std::string chars(std::size_t n, const std::string& one = "x")
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += one;
    return out;
}

TEST(CheckDraft, NormalisesNameAndCommand)
{
    // Runs of white space in the name and command are collapsed and trimmed, while arguments, even
    // empty ones or ones with spaces, are kept as given.
    auto checked = check_draft(draft("  My   Tool  ", " npx ", {"", "a b"}));
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->name, "My Tool");
    EXPECT_EQ(checked->command, "npx");
    EXPECT_EQ(checked->args, (std::vector<std::string>{"", "a b"}));
    EXPECT_EQ(check_draft(draft("a\tb\nc\xE2\x80\xA8"
                                "d",
                                "x"))
                  ->name,
              "a b c d");
}

TEST(CheckDraft, RefusesInTheOrderOfItsTests)
{
    std::vector<std::string> args51(51, "a");
    Settings env31;
    for (int i = 0; i < 31; ++i)
        env31["S" + std::to_string(i)] = "v";
    struct Case {
        Draft d;
        const char* code;
    };
    // Some cases break more than one rule, which shows the order: "bad\x7F" with a blank command
    // gives bad_name, and 51 arguments with 31 settings give bad_command.
    const Case cases[] = {
        {draft(" \t ", "x"), "bad_name"},
        {draft(chars(41), "x"), "bad_name"},
        {draft(chars(41, "é"), "x"), "bad_name"},
        {draft("a\x01", "x"), "bad_name"},
        {draft("bad\x7F", "  "), "bad_name"},
        {draft("n", "   "), "bad_command"},
        {draft("n",
               "a\x01"
               "b"),
         "bad_command"},
        {draft("n", "x", args51, env31), "bad_command"},
        {draft("n", "x", {"ok", "a\nb"}), "bad_command"},
        {draft("n", "x", {chars(1999)}), "bad_command"},
        {draft("n", "x", {chars(1995) + "\""}), "bad_command"},
        {draft("n", "x", {}, env31), "bad_settings"},
        {draft("n", "x", {}, {{"1A", "v"}}), "bad_settings"},
        {draft("n", "x", {}, {{"A-B", "v"}}), "bad_settings"},
        {draft("n", "x", {}, {{"", "v"}}), "bad_settings"},
        {draft("n", "x", {}, {{"\xC3\xA9", "v"}}), "bad_settings"},
        {draft("n", "x", {}, {{chars(101), "v"}}), "bad_settings"},
        {draft("n", "x", {}, {{"A", "line\nfeed"}}), "bad_settings"},
        {draft("n", "x", {}, {{"A", chars(4001)}}), "bad_settings"},
    };
    for (const Case& c : cases) {
        auto result = check_draft(c.d);
        ASSERT_FALSE(result) << c.d.name << " / " << c.d.command;
        EXPECT_STREQ(to_string(result.error()), c.code) << c.d.name << " / " << c.d.command;
    }
}

TEST(CheckDraft, AcceptsTheLimitsThemselves)
{
    std::vector<std::string> args50(50, "a");
    Settings env30;
    for (int i = 0; i < 30; ++i)
        env30["S" + std::to_string(i)] = "v";
    // 40 two-byte characters in the name, 50 arguments and 30 settings are all at their limit and
    // accepted.
    EXPECT_TRUE(check_draft(draft(chars(40, "é"), "x", args50, env30)));
    // The display line "x <arg>" of exactly 2000 characters, quotes and backslashes counted.
    EXPECT_TRUE(check_draft(draft("n", "x", {chars(1998)})));
    // The quoted line is x, a space, an opening quote, 1994 x's, the two characters of the escaped
    // quote and a closing quote: 2 + 1 + 1994 + 2 + 1 = 2000. One more x makes 2001, which is
    // refused above.
    EXPECT_TRUE(check_draft(draft("n", "x", {chars(1994) + "\""})));
    // NEL is white space, so it is collapsed rather than refused as a control character.
    EXPECT_EQ(check_draft(draft("a\xC2\x85"
                                "b",
                                "x"))
                  ->name,
              "a b");
    // A setting name may start with an underscore and be 100 characters long. A value may be empty
    // or 4000 multi-byte characters.
    EXPECT_TRUE(
        check_draft(draft("n", "x", {}, {{"_A1", "v"}, {"a", ""}, {"Z_9", chars(4000, "ñ")}, {chars(100), "v"}})));
}

TEST(QuoteWord, QuotesOnlyWhatNeedsIt)
{
    // Backslashes are never escaped. Only a space, a quote or an empty word calls for quotes, and
    // a quote inside the word is escaped with a backslash. A non-ASCII sequence between a and b
    // also gets quotes.
    const std::pair<const char*, const char*> cases[] = {
        {R"(C:\tools\x.exe)", R"(C:\tools\x.exe)"},
        {R"(C:\Program Files\node.exe)", R"("C:\Program Files\node.exe")"},
        {R"(a"b)", R"("a\"b")"},
        {"", R"("")"},
        {"a\xE3\x80\x80"
         "b",
         "\"a\xE3\x80\x80"
         "b\""},
    };
    for (const auto& [word, shown] : cases)
        EXPECT_EQ(quote_word(word), shown) << word;
    EXPECT_EQ(format_command_line("npx", {"-y", "", "my server"}), R"(npx -y "" "my server")");
}

TEST(ProgramId, IsPAndSixCharactersNotTaken)
{
    std::vector<Program> list;
    std::set<std::string> seen;
    // The list grows on each pass, so each new id has to avoid all the ids before it. 200 ids
    // check both the format and that none repeats.
    for (int i = 0; i < 200; ++i) {
        std::string id = make_program_id(list);
        ASSERT_EQ(id.size(), 7u);
        EXPECT_EQ(id[0], 'p');
        for (char c : id.substr(1))
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
        EXPECT_TRUE(seen.insert(id).second);
        list.push_back(Program{id, "n", "c", {}, {}, {}, {}});
    }
}

}  // namespace
}  // namespace qm::programs
