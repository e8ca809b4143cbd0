/*
 * Table test of decode_base64. Each case gives the input, the alphabet variant, an optional set of
 * characters to skip, and the expected bytes, or nullopt where decoding must fail.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using namespace std::string_literals;

TEST(Base64, DecodesOnlyTheAlphabetAndTheIgnoredCharacters)
{
    struct Case {
        std::string text;
        Base64Variant variant;
        const char* ignore;
        std::optional<std::string> bytes;
    };
    // The standard variant requires padding. "QUJ=" fails because J leaves nonzero leftover bits.
    // The url-safe variant takes '-' and '_' and refuses '+' and '/'. A null ignore list skips
    // nothing. The s suffix keeps embedded NULs that a C string would end at.
    const Case cases[] = {
        {"QUJD", Base64Variant::standard, nullptr, "ABC"},
        {"QUI=", Base64Variant::standard, nullptr, "AB"},
        {"QUI", Base64Variant::standard, nullptr, std::nullopt},  // padding missing
        {"QUJ=", Base64Variant::standard, nullptr, std::nullopt},  // unused bits set
        {"-_8", Base64Variant::url_safe_unpadded, nullptr, "\xfb\xff"s},
        {"+/8", Base64Variant::url_safe_unpadded, nullptr, std::nullopt},
        {"QU\nJD\r\n", Base64Variant::standard, "\r\n", "ABC"},
        {"QU JD", Base64Variant::standard, "\r\n", std::nullopt},  // not in the ignored set
        {"QUJ\xff", Base64Variant::standard, nullptr, std::nullopt},
        // A NUL is neither in the alphabet nor in any list of ignored characters.
        {"QU\0JD"s, Base64Variant::standard, " \t\r\n", std::nullopt},
        {"QUJD\0"s, Base64Variant::standard, " \t\r\n", std::nullopt},
        {"QUI=\0"s, Base64Variant::standard, " \t\r\n", std::nullopt},
        {"QUJD\0"s, Base64Variant::url_safe_unpadded, "\n", std::nullopt},
    };
    for (const Case& c : cases) {
        // PrintToString shows NULs and high bytes escaped when a case fails.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(decode_base64(c.text, c.variant, c.ignore), c.bytes);
    }
}

}  // namespace
}  // namespace qm
