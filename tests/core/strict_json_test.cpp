#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

namespace qm::json {
namespace {

std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ReadJson, Table)
{
    struct Case {
        std::string text;
        std::optional<std::string> compact;  // the value written back, or none when reading fails
        ReadError error = ReadError::syntax;
    };
    const Case cases[] = {
        {" {\"b\":1,\"a\":[true,false,null]} \n", R"({"b":1,"a":[true,false,null]})"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", R"("\"\\/\b\f\n\r\t")"},
        {"\"\\u00e9\\u20AC\"", "\"é€\""},
        // Surrogate escapes: pairs join, lone halves become U+FFFD.
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\ud800")", "\"\xEF\xBF\xBD\""},
        {R"("\udc00x")", "\"\xEF\xBF\xBDx\""},
        {R"("\ud800\u0041")",
         "\"\xEF\xBF\xBD"
         "A\""},
        {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
        {R"("\ud800\n")", "\"\xEF\xBF\xBD\\n\""},
        {R"("\ud800)", std::nullopt},
        // Numbers.
        {"-0", "0"},
        {"1.5e2", "150.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"1e400", std::nullopt},
        {"-0.0012e312", std::nullopt},
        // Too small for a double: zero, as other readers have it.
        {"1e-400", "0.0"},
        {"-120000e-330", "-0.0"},
        {"01", std::nullopt},
        {"1.", std::nullopt},
        {".5", std::nullopt},
        {"-", std::nullopt},
        {"+1", std::nullopt},
        {"1e", std::nullopt},
        // Syntax.
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"[1,]", std::nullopt},
        {"{\"a\":1,}", std::nullopt},
        {"{\"a\" 1}", std::nullopt},
        {"{1:2}", std::nullopt},
        {"[1 2]", std::nullopt},
        {"[1", std::nullopt},
        {"{\"a\":1} x", std::nullopt},
        {"{} {}", std::nullopt},
        {"tru", std::nullopt},
        {"nulll", std::nullopt},
        {"'a'", std::nullopt},
        {"\"a\tb\"", std::nullopt},
        {"\"\\x\"", std::nullopt},
        {"\"\\u12g4\"", std::nullopt},
        {"\"abc", std::nullopt},
        {std::string("[1]\0", 4), std::nullopt},
        // Reported kinds.
        {R"({"a":1,"a":2})", std::nullopt, ReadError::duplicate_key},
        {R"({"x":{"a":1,"b":{},"a":2}})", std::nullopt, ReadError::duplicate_key},
        {"\xEF\xBB\xBF{}", std::nullopt, ReadError::byte_order_mark},
        {"\"a\xFF\"", std::nullopt, ReadError::invalid_utf8},
        {"\"\xC0\x80\"", std::nullopt, ReadError::invalid_utf8},  // overlong
        {"\"\xED\xA0\x80\"", std::nullopt, ReadError::invalid_utf8},  // an encoded surrogate
        {"\"\xF4\x90\x80\x80\"", std::nullopt, ReadError::invalid_utf8},  // past U+10FFFF
        {"\"\xE2\x82\"", std::nullopt, ReadError::invalid_utf8},  // cut short
        {"[1, \xFF]", std::nullopt, ReadError::invalid_utf8},
        {nested(128), nested(128)},
        {nested(129), std::nullopt, ReadError::too_deep},
        {"{\"a\":" + nested(128) + "}", std::nullopt, ReadError::too_deep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        auto value = read_json(c.text);
        if (c.compact) {
            ASSERT_TRUE(value) << value.error().message;
            EXPECT_EQ(write_compact(*value), *c.compact);
        } else {
            ASSERT_FALSE(value) << write_compact(*value);
            EXPECT_EQ(to_string(value.error().error), std::string(to_string(c.error))) << value.error().message;
        }
    }
}

TEST(ReadJson, NumbersKeepTheirKind)
{
    EXPECT_TRUE(read_json("5")->is_number_unsigned());
    EXPECT_TRUE(read_json("-5")->is_number_integer());
    EXPECT_FALSE(read_json("-5")->is_number_unsigned());
    EXPECT_TRUE(read_json("5.0")->is_number_float());
    EXPECT_TRUE(read_json("5e0")->is_number_float());
}

TEST(ReadJson, OffsetsPointAtTheFault)
{
    EXPECT_EQ(read_json("[1, \xFF]").error().offset, 4u);
    EXPECT_EQ(read_json(R"({"a":1, "a":2})").error().offset, 8u);
    EXPECT_EQ(read_json("[1] x").error().offset, 4u);
}

TEST(ReadJson, DuplicatesMayKeepTheLastValueInTheFirstPlace)
{
    auto value = read_json(R"({"a":1,"b":2,"a":3})", {.duplicates = Duplicates::keep_last});
    ASSERT_TRUE(value);
    EXPECT_EQ(write_compact(*value), R"({"a":3,"b":2})");
}

TEST(ReadJson, DepthCapIsAnOption)
{
    EXPECT_TRUE(read_json(nested(3), {.max_depth = 3}));
    EXPECT_EQ(read_json(nested(4), {.max_depth = 4 - 1}).error().error, ReadError::too_deep);
    EXPECT_EQ(read_json("[]", {.max_depth = 0}).error().error, ReadError::too_deep);
    EXPECT_TRUE(read_json("7", {.max_depth = 0}));
}

TEST(ReadJson, HostileInputFailsFast)
{
    EXPECT_EQ(read_json(std::string(1 << 20, '[')).error().error, ReadError::too_deep);
    EXPECT_EQ(read_json(std::string(1 << 20, '{')).error().error, ReadError::syntax);

    // Many members: duplicate detection stays linear (a quadratic search would run past the
    // suite's time-out).
    std::string wide = "{";
    for (int i = 0; i < 200000; ++i)
        wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    wide += ",\"k0\":0}";
    EXPECT_EQ(read_json(wide).error().error, ReadError::duplicate_key);
}

TEST(WriteJson, CompactAndPrettyForms)
{
    Json value = Json::object();
    value["name"] = std::string("q\"\\\x01\x1f\x7f/é\b\t\n\f\r");
    value["list"] = Json::array({1, -2, 2.5, true, nullptr, Json::object(), Json::array()});
    EXPECT_EQ(write_compact(value),
              "{\"name\":\"q\\\"\\\\\\u0001\\u001f\x7f/é\\b\\t\\n\\f\\r\",\"list\":[1,-2,2.5,true,null,{},[]]}");
    EXPECT_EQ(write_pretty(Json::parse(R"({"a":[1,{"b":null}],"c":{}})")),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {}\n}");
    // Text that never passed the reader does not make the writer throw.
    EXPECT_NO_THROW(write_compact(Json(std::string("bad \xFF"))));
}

TEST(JsonEqualUnordered, IgnoresMemberOrderOnly)
{
    const auto eq = [](const char* a, const char* b) { return json_equal_unordered(Json::parse(a), Json::parse(b)); };
    EXPECT_TRUE(eq(R"({"a":1,"b":{"x":[1,2],"y":null}})", R"({"b":{"y":null,"x":[1,2]},"a":1})"));
    EXPECT_FALSE(eq(R"({"a":[1,2]})", R"({"a":[2,1]})"));
    EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":2})"));
    EXPECT_FALSE(eq(R"({"a":1,"b":2})", R"({"a":1,"c":2})"));
    EXPECT_FALSE(eq(R"({"a":"1"})", R"({"a":1})"));
    EXPECT_TRUE(eq("[1,{\"a\":true}]", "[1,{\"a\":true}]"));
}

// Numbers are equal when kind and value are: whole numbers compare exactly across the signed and
// unsigned kinds, and a whole number never equals one written with a fraction or an exponent.
TEST(JsonEqualUnordered, NumbersCompareByKindAndExactValue)
{
    const auto eq = [](const char* a, const char* b) { return json_equal_unordered(*read_json(a), *read_json(b)); };
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"-1", "18446744073709551615", false},
        {"-9223372036854775808", "9223372036854775808", false},
        {"-0", "0", true},
        {"7", "7", true},
        {"1", "1.0", false},
        {"100", "1e2", false},
        {"9007199254740993", "9007199254740992.0", false},
        {"1.5", "15e-1", true},
        {"-0.0", "0.0", true},
    };
    for (const auto& [a, b, equal] : cases) {
        SCOPED_TRACE(std::string(a) + " vs " + b);
        EXPECT_EQ(eq(a, b), equal);
        EXPECT_EQ(eq(b, a), equal);
    }
}

}  // namespace
}  // namespace qm::json
