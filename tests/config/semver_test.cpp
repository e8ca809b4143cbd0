/*
 * Checks parse_semantic_version against texts it must accept or refuse, and checks that every
 * accepted one prints back unchanged through to_string. It then walks an ascending chain of
 * versions through compare_precedence in both directions and checks that build metadata is
 * ignored.
 */
#include "config/semver.h"

#include <gtest/gtest.h>

namespace qm::config {
namespace {

TEST(SemanticVersion, Parses)
{
    struct Case {
        const char* text;
        bool ok;
        SemanticVersion want;
    };
    // The largest 64-bit value is accepted and one more is refused. Leading zeros are refused in
    // numeric parts and in numeric pre-release identifiers but allowed inside "0.3.7". An empty
    // pre-release or build, an empty identifier and '_' are refused.
    const Case cases[] = {
        {"0.3.0", true, {0, 3, 0, "", ""}},
        {"1.2.3-alpha.1+build.007", true, {1, 2, 3, "alpha.1", "build.007"}},
        {"1.0.0+exp.sha.5114f85", true, {1, 0, 0, "", "exp.sha.5114f85"}},
        {"1.0.0-0.3.7", true, {1, 0, 0, "0.3.7", ""}},
        {"1.0.0-x-y-z.--", true, {1, 0, 0, "x-y-z.--", ""}},
        {"18446744073709551615.0.0", true, {18446744073709551615ULL, 0, 0, "", ""}},
        {"18446744073709551616.0.0", false, {}},
        {"01.0.0", false, {}},
        {"1.0.0-01", false, {}},
        {"1.0", false, {}},
        {"1.0.0.0", false, {}},
        {"v1.0.0", false, {}},
        {" 1.0.0", false, {}},
        {"1.0.0-", false, {}},
        {"1.0.0+", false, {}},
        {"1.0.0-a..b", false, {}},
        {"1.0.0-a_b", false, {}},
        {"", false, {}},
        {"1.-1.0", false, {}},
    };
    for (const Case& c : cases) {
        const auto v = parse_semantic_version(c.text);
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*v, c.want) << c.text;
            // Printing must give back the exact input, build metadata included.
            EXPECT_EQ(to_string(*v), c.text);
        }
    }
}

TEST(SemanticVersion, PrecedenceFollowsTheStandardChain)
{
    // Numeric identifiers rank below alphanumeric ones (alpha.1 < alpha.beta) and compare as
    // numbers (beta.2 < beta.11); a pre-release ranks below its release, and 10.0.0 is above 2.0.0
    // numerically.
    const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0",         "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        const auto a = *parse_semantic_version(chain[i]);
        const auto b = *parse_semantic_version(chain[i + 1]);
        EXPECT_EQ(compare_precedence(a, b), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
        EXPECT_EQ(compare_precedence(b, a), std::strong_ordering::greater);
    }
    // Versions that differ only in build metadata compare equal.
    EXPECT_EQ(compare_precedence(*parse_semantic_version("1.0.0+a"), *parse_semantic_version("1.0.0+b")),
              std::strong_ordering::equal);
}

}  // namespace
}  // namespace qm::config
