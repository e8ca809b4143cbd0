#include "core/ids.h"

#include <set>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(CheckPlainId, TrueRefusesTheId)
{
    struct Case {
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        {"abc-DEF_123", false},
        {"", false},
        {"Zz09", false},
        {"a b", true},
        {"a.b", true},
        {"a/b", true},
        {"..", true},
        {"caf\xC3\xA9", true},  // any letter outside ASCII
        {std::string("a\0b", 3), true},
        {"tab\t", true},
        {"a+b", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_plain_id(c.text), c.refused) << c.text;
}

TEST(RandomIdText, MapsEachByteModulo36)
{
    const std::vector<std::uint8_t> bytes{0, 35, 36, 255, 25, 26};
    EXPECT_EQ(random_id_text(bytes), "a9adz0");
    EXPECT_EQ(random_id_text({}), "");
}

TEST(RandomIdText, FreshIdsUseTheAlphabetAndDiffer)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = fresh_random_id_text(12);
        ASSERT_EQ(id.size(), 12u);
        EXPECT_FALSE(check_plain_id(id));
        EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(random_bytes(0).size(), 0u);
    EXPECT_EQ(random_bytes(100000).size(), 100000u);
}

}  // namespace
}  // namespace qm
