#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

TEST(Utf8, CodePointsOfWellFormedAndIllFormedText)
{
    struct Case {
        std::string text;
        std::vector<char32_t> points;
    };
    const Case cases[] = {
        {"", {}},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', 0xE9, 0x20AC, 0x1F600}},
        // A sequence cut off at the end: each byte counts alone and nothing is read past the end.
        {"a\xE2\x82", {U'a', 0xE2, 0x82}},
        {"\xF0\x9F", {0xF0, 0x9F}},
        // A lead followed by a byte that is no continuation: the lead alone, then go on.
        {"\xC3(x", {0xC3, U'(', U'x'}},
        // Bytes that never start a sequence.
        {"\x80\xFF", {0x80, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(code_points(c.text), c.points);
        EXPECT_EQ(count_chars(c.text), c.points.size());
    }
}

TEST(Utf8, FirstCharsNeverCutsInsideACharacter)
{
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
    EXPECT_EQ(first_chars(text, 0), "");
    EXPECT_EQ(first_chars(text, 2), "a\xC3\xA9");
    EXPECT_EQ(first_chars(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(first_chars(text, 100), text);
    EXPECT_EQ(first_chars("ab\xE2\x82", 3), "ab\xE2");
}

TEST(Utf8, AppendUtf8EncodesEachLengthAtItsBounds)
{
    const char32_t points[] = {0x00, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
    for (char32_t c : points) {
        std::string out = "x";
        append_utf8(out, c);
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_EQ(out.size(), 1u + (c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4));
        EXPECT_EQ(code_points(out), (std::vector<char32_t>{U'x', c}));
    }
}

TEST(Utf8, ValidityAndReplacement)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain é € \xF0\x9F\x98\x80", "plain é € \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBDx"},  // a cut sequence is one replacement
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte on its own
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(to_valid_utf8(input), expected);
        EXPECT_EQ(is_valid_utf8(input), input == expected);
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(input)));
    }
    EXPECT_EQ(find_invalid_utf8("ab\xE2\x82"), 2u);
}

TEST(Utf8, PiecesKeepACutCharacterForTheNextPiece)
{
    const std::pair<std::string, std::size_t> cases[] = {
        {"abcdefghij\xE2\x82", 10},  // the start of a character waits for its end
        {"\xF0\x9F\x98", 0},
        {"a\xFF", 2},  // not the start of any character: replaced at once
        {"\xC0\xAF", 2},
        {"\xE2\x82x", 3},
        {"\xE2\x82\xAC", 3},
    };
    for (const auto& [input, taken] : cases) {
        SCOPED_TRACE(input);
        std::string out;
        EXPECT_EQ(append_valid_utf8(out, input, false), taken);
        EXPECT_EQ(out, to_valid_utf8(input.substr(0, taken)));
        std::string whole;
        EXPECT_EQ(append_valid_utf8(whole, input, true), input.size());
        EXPECT_EQ(whole, to_valid_utf8(input));
    }
    // Fed in two pieces split inside the euro sign, the text comes out whole.
    std::string carry = "x\xE2", out;
    carry.erase(0, append_valid_utf8(out, carry, false));
    carry += "\x82\xACy";
    carry.erase(0, append_valid_utf8(out, carry, false));
    EXPECT_EQ(out, "x\xE2\x82\xACy");
    EXPECT_TRUE(carry.empty());
}

}  // namespace
}  // namespace qm
