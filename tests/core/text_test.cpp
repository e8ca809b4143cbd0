#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

TEST(Text, CodePointsOfWellFormedAndIllFormedText)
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

TEST(Text, FirstCharsNeverCutsInsideACharacter)
{
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
    EXPECT_EQ(first_chars(text, 0), "");
    EXPECT_EQ(first_chars(text, 2), "a\xC3\xA9");
    EXPECT_EQ(first_chars(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(first_chars(text, 100), text);
    EXPECT_EQ(first_chars("ab\xE2\x82", 3), "ab\xE2");
}

TEST(Text, AppendUtf8EncodesEachLengthAtItsBounds)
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

TEST(Text, WhiteSpaceAndControlCharacters)
{
    for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    // Zero width space and the byte order mark are not White_Space.
    for (char32_t c : {0x08, 0x0E, 0x200B, 0xFEFF, 0x61})
        EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
    for (char32_t c : {0x00, 0x1F, 0x7F, 0x9F})
        EXPECT_TRUE(is_control_char(c)) << static_cast<unsigned>(c);
    for (char32_t c : {0x20, 0x7E, 0xA0, 0x2028})
        EXPECT_FALSE(is_control_char(c)) << static_cast<unsigned>(c);
}

TEST(Text, TrimAndCollapseWhiteSpace)
{
    struct Case {
        std::string text;
        std::string trimmed;
        std::string collapsed;
    };
    const std::string nbsp = "\xC2\xA0";
    const std::string ideographic = "\xE3\x80\x80";
    const Case cases[] = {
        {"", "", ""},
        {" \t\n", "", ""},
        {"plain", "plain", "plain"},
        {nbsp + " a \t b" + ideographic, "a \t b", "a b"},
        {"\xE2\x80\xA8"
         "\xC3\xA9  \xC3\xA9\n",
         "\xC3\xA9  \xC3\xA9", "\xC3\xA9 \xC3\xA9"},
        // Zero width space is kept as a character of its own.
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
        EXPECT_EQ(collapse_white_space(c.text), c.collapsed);
    }
}

}  // namespace
}  // namespace qm
