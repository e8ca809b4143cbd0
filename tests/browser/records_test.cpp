// Tables for the pure readers of browser control: the Act record, session ids, the tab list
// file, the endpoint file and the addresses "go" may open.
#include <gtest/gtest.h>

#include "browser/act.h"
#include "browser/commands.h"
#include "browser/start.h"
#include "browser/tabs.h"
#include "core/strict_json.h"
#include "tests/support/test_support.h"

using namespace qm::browser;
using qm::Json;

namespace {

// The read result is dereferenced unchecked, so every table entry must be well-formed JSON.
Json parse(const std::string& text)
{
    return *qm::json::read_json(text);
}

}  // namespace

// Each case is JSON text plus either nullptr, meaning read_act must accept it, or a piece of text
// the error must contain. The object form carries kind and named fields in any order. The array
// form puts the kind first and the other fields by position, with the length checked per kind.
// Integers must be whole and in range: 3.0, 4e0, -1 and 2^32 are refused, while 4294967295 is
// read. Kind names are case-sensitive.
TEST(ActRecord, ReadsBothFormsAndRefusesWhatDoesNotFit)
{
    struct Case {
        const char* json;
        const char* fault;  // nullptr: reads; else a part of the fault description
    };
    const std::vector<Case> cases = {
        {R"({"kind":"back","i":3})", nullptr},
        {R"(["back"])", nullptr},
        {R"(["back",3])", "invalid length 1, expected 0"},
        {R"({"kind":"click","i":3,"x":1})", "unknown field `x`, expected `i`"},
        {R"({"kind":"click","i":3.0})", "invalid type: floating point `3.0`, expected u32"},
        {R"({"kind":"click","i":4e0})", "expected u32"},
        {R"({"kind":"click","i":"3"})", "invalid type: string \"3\", expected u32"},
        {R"({"kind":"click","i":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"click","i":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"click","i":4294967295})", nullptr},
        {R"({"kind":"Click","i":1})",
         "unknown variant `Click`, expected one of `go`, `click`, `type`, `select`, `scroll`, `back`, `key`, `wait`"},
        {R"({"kind":1})", "invalid type: integer `1`, expected a kind name"},
        {R"("go")", "invalid type: string \"go\", expected an Act"},
        {R"(null)", "expected an Act"},
        {R"([])", "missing field `kind`"},
        {R"({"i":1})", "missing field `kind`"},
        {R"({"kind":"type","i":1,"text":"a"})", "missing field `enter`"},
        {R"({"kind":"type","text":"a"})", "missing field `i`"},
        {R"(["type",2,"x"])", "invalid length 2, expected 3"},
        {R"(["click",1,2])", "invalid length 2, expected 1"},
        {R"({"kind":"wait","ms":18446744073709551615})", nullptr},
        {R"({"kind":"wait","ms":true})", "invalid type: boolean `true`, expected u64"},
        {R"({"text":"","kind":"type","enter":false,"i":0})", nullptr},
        {R"({"kind":"scroll","down":1})", "expected a boolean"},
        {R"(["go","https://example.org/"])", nullptr},
        {R"({"kind":"key","key":null})", "invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        auto act = read_act(parse(c.json));
        if (!c.fault) {
            EXPECT_TRUE(act) << c.json << ": " << act.error();
            continue;
        }
        // ASSERT rather than EXPECT, so a wrongly accepted case stops here before error() is
        // called on a value.
        ASSERT_FALSE(act) << c.json;
        EXPECT_NE(act.error().find(c.fault), std::string::npos) << c.json << ": " << act.error();
    }
}

TEST(ActRecord, FieldsLandWhereTheyBelong)
{
    // In the array form of type, the positions fill i, text and enter in that order.
    auto type = read_act(parse(R"(["type",4,"hello",true])"));
    ASSERT_TRUE(type);
    EXPECT_EQ(type->kind, ActKind::type);
    EXPECT_EQ(type->i, 4u);
    EXPECT_EQ(type->text, "hello");
    EXPECT_TRUE(type->enter);
    auto select = read_act(parse(R"({"option":"Blue","i":2,"kind":"select"})"));
    ASSERT_TRUE(select);
    EXPECT_EQ(select->option, "Blue");
    EXPECT_EQ(select->i, 2u);
    // The largest u64, 18446744073709551615, reads back without loss.
    auto wait = read_act(parse(R"(["wait",18446744073709551615])"));
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->ms, 18446744073709551615ull);
    EXPECT_EQ(act_kind_name(wait->kind), "wait");
}

TEST(SessionIds, Table)
{
    // "d_" plus 46 letters is 48 characters, the longest id accepted; one letter more is refused.
    const std::string longest = "d_" + std::string(46, 'a');
    struct Case {
        std::string id;
        bool valid;
    };
    // An id needs the lowercase prefix "d_" followed by at least one ASCII letter, digit, '-' or
    // '_'. A dot, a space, a non-ASCII letter, an uppercase "D_" or another prefix makes it
    // invalid.
    const std::vector<Case> cases = {
        {"d_a", true},          {longest, true},  {"d_A-z_09", true}, {"d_", false},
        {longest + "a", false}, {"d_a.b", false}, {"D_abc", false},   {"d_\xC3\xA9", false},
        {"x_abc", false},       {"", false},      {"d_a b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_session_id(c.id), c.valid) << c.id;
}

TEST(TabListFile, KeepsOnlyValidMembers)
{
    qm::test::TempDir dir;
    struct Case {
        const char* text;
        TabEntries expected;
    };
    // Keys that are not session ids, and string values that are not hex or are longer than 64
    // characters, drop only their own entry. A non-string value, or text that is not a JSON
    // object, empties the whole result. A repeated key keeps its last value, and an empty string
    // is dropped.
    const std::vector<Case> cases = {
        {R"({"d_one":"0aF9","d_two":"12xyz","three":"abcd"})", {{"d_one", "0aF9"}}},
        {R"([1,2])", {}},
        {R"({"d_one":7})", {}},
        {R"({"d_one":"abc","d_two":5})", {}},
        {R"({"d_one":"abc","d_one":"def"})", {{"d_one", "def"}}},
        {R"({"d_one":""})", {}},
        {"not json", {}},
        {R"({"d_x":"0000000000000000000000000000000000000000000000000000000000000000"})",
         {{"d_x", std::string(64, '0')}}},
        {R"({"d_x":"00000000000000000000000000000000000000000000000000000000000000000"})", {}},
    };
    for (const Case& c : cases) {
        qm::test::write_file(dir.path() / "quillomere-tabs.json", c.text);
        EXPECT_EQ(load_tab_entries(dir.path()), c.expected) << c.text;
    }
    // A missing file gives an empty list, not an error.
    std::filesystem::remove(dir.path() / "quillomere-tabs.json");
    EXPECT_TRUE(load_tab_entries(dir.path()).empty());
}

TEST(TabListFile, SaveAndRemoveRewriteTheWholeFile)
{
    qm::test::TempDir dir;
    const auto file = dir.path() / "quillomere-tabs.json";
    // The file starts with an invalid "bad" entry. The first save rewrites the whole file from the
    // valid entries, so that entry disappears. Keys come out sorted, and removing an absent
    // session still writes "{}".
    qm::test::write_file(file, R"({"d_old":"AB12","bad":"zz"})");
    save_tab_entry(dir.path(), "d_new", "CD34");
    EXPECT_EQ(qm::test::read_file(file), R"({"d_new":"CD34","d_old":"AB12"})");
    remove_tab_entry(dir.path(), "d_old");
    EXPECT_EQ(qm::test::read_file(file), R"({"d_new":"CD34"})");
    remove_tab_entry(dir.path(), "d_new");
    EXPECT_EQ(qm::test::read_file(file), "{}");
    remove_tab_entry(dir.path(), "d_absent");
    EXPECT_EQ(qm::test::read_file(file), "{}");
}

TEST(EndpointFile, Table)
{
    const std::string path = "/devtools/browser/5f1c";
    struct Case {
        std::string text;
        std::optional<DevtoolsEndpoint> expected;
    };
    // The text is a port line, then a path line. Spaces and CR around the port are trimmed, a
    // leading '+' is allowed and extra lines are ignored. A port above 65535 or overflowing, a
    // minus sign, trailing letters, an empty port, a missing path or a path outside
    // /devtools/browser/ each give nullopt.
    const std::vector<Case> cases = {
        {"9222\n" + path, DevtoolsEndpoint{9222, path}},
        {" 9222 \r\n" + path + "\r\n", DevtoolsEndpoint{9222, path}},
        {"+9222\n" + path + "\nmore\n", DevtoolsEndpoint{9222, path}},
        {"65535\n" + path, DevtoolsEndpoint{65535, path}},
        {"65536\n" + path, std::nullopt},
        {"9222a\n" + path, std::nullopt},
        {"-9222\n" + path, std::nullopt},
        {"+\n" + path, std::nullopt},
        {"\n" + path, std::nullopt},
        {"9222\n/devtools/page/5f1c", std::nullopt},
        {"9222\n", std::nullopt},
        {"9222", std::nullopt},
        {"99999999999999999999\n" + path, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_devtools_endpoint(c.text), c.expected) << c.text;
    EXPECT_EQ(endpoint_url(DevtoolsEndpoint{9222, path}), "ws://127.0.0.1:9222" + path);
}

TEST(EndpointFile, AStaleFileWhosePortNothingListensOnGivesNothing)
{
    qm::test::TempDir dir;
    // The text itself parses, so the empty result here comes from nothing listening on port 1.
    qm::test::write_file(dir.path() / "DevToolsActivePort", "1\n/devtools/browser/x\n");
    EXPECT_FALSE(read_devtools_endpoint(dir.path()));
    EXPECT_FALSE(read_devtools_endpoint(dir.path() / "missing"));
}

TEST(OpenableAddresses, Table)
{
    struct Case {
        const char* url;
        bool openable;
    };
    const std::vector<Case> cases = {
        {"https://example.org/a?b#c", true},
        {"HTTPS://EXAMPLE.ORG/", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://localhost/", true},
        {"HTTP://LOCALHOST:1/", true},
        {"http://example.org/", false},
        {"http://[::1]/", false},
        {"http://localhost./", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://user@example.org/", false},
        {"https://:pw@example.org/", false},
        {"not a url", false},
        {"", false},
        {"ws://127.0.0.1/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
    // Never the browser's own DevTools port on this computer.
    EXPECT_FALSE(is_openable_url("http://127.0.0.1:9222/json/list", 9222));
    // The second argument is the DevTools port. It is refused only on the local http hosts; the
    // same port on a remote https host is allowed.
    EXPECT_FALSE(is_openable_url("http://localhost:9222/", 9222));
    EXPECT_TRUE(is_openable_url("http://127.0.0.1:9223/", 9222));
    EXPECT_TRUE(is_openable_url("https://example.org:9222/", 9222));
}

TEST(BrowserStart, ArgumentsOneElementEach)
{
    // Each switch is its own argument, so the space in the profile path needs no quoting. Port 0
    // lets the browser choose a free port and write it to its DevToolsActivePort file.
    EXPECT_EQ(browser_arguments("/data/my profile/browser"),
              (std::vector<std::string>{"--user-data-dir=/data/my profile/browser", "--remote-debugging-port=0",
                                        "--no-first-run", "--no-default-browser-check", "about:blank"}));
}
