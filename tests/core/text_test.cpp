#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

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
