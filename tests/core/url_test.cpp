#include "core/url.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::url {
namespace {

struct Case {
    const char* input;
    const char* href;  // nullptr: the parse fails
    const char* origin;  // "null": opaque origin
};

// Expected values are what Chromium's `new URL(input)` gives, except where Chromium departs from
// the URL standard (noted beside the case).
const Case absolute_cases[] = {
    {"https://quillomere.com", "https://quillomere.com/", "https://quillomere.com"},
    {"HTTPS://Quillomere.COM:443/a/../b/./c?x=1#f", "https://quillomere.com/b/c?x=1#f", "https://quillomere.com"},
    {"http://example.com:80/", "http://example.com/", "http://example.com"},
    {"http://example.com:0080/x", "http://example.com/x", "http://example.com"},
    {"http://example.com:65536/", nullptr, nullptr},
    {"http://example.com:8a/", nullptr, nullptr},
    {"https://example.com:443", "https://example.com/", "https://example.com"},
    {"ws://example.com:80/", "ws://example.com/", "ws://example.com"},
    {"wss://example.com:443/", "wss://example.com/", "wss://example.com"},
    {"ftp://example.com:21/", "ftp://example.com/", "ftp://example.com"},
    // A backslash is a slash in special URLs.
    {"https://a.b.c/\\x\\y", "https://a.b.c//x/y", "https://a.b.c"},
    {"http:\\\\evil.example\\path", "http://evil.example/path", "http://evil.example"},
    {"//evil.example", nullptr, nullptr},
    {"/\\evil.example", nullptr, nullptr},
    {"about:blank", "about:blank", "null"},
    {"data:text/html,hi there", "data:text/html,hi there", "null"},
    {"mailto:someone@example.com", "mailto:someone@example.com", "null"},
    {"tel:+123", "tel:+123", "null"},
    {"quillomere-desktop://signin?ticket=abcdefghijklmnop", "quillomere-desktop://signin?ticket=abcdefghijklmnop",
     "null"},
    {"quillomere-desktop:signin?ticket=x", "quillomere-desktop:signin?ticket=x", "null"},
    {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/", "null"},
    {"non-spec:/a/../b", "non-spec:/b", "null"},
    {"non-spec://host:99/x", "non-spec://host:99/x", "null"},
    {"non-spec://h%6Fst/", "non-spec://h%6Fst/", "null"},
    // An empty host: allowed in other schemes, never before a port.
    {"non-spec:///x", "non-spec:///x", "null"},
    {"non-spec://:99/x", nullptr, nullptr},
    {"http://:80/", nullptr, nullptr},
    {"http://host:/x", "http://host/x", "http://host"},
    {"blob:https://example.com/uuid", "blob:https://example.com/uuid", "https://example.com"},
    // User information.
    {"http://user:pa:ss@host/p", "http://user:pa%3Ass@host/p", "http://host"},
    {"http://@host/", "http://host/", "http://host"},
    {"http://a@b@c/", "http://a%40b@c/", "http://c"},
    {"http://a:b@/x", nullptr, nullptr},
    {"http:", nullptr, nullptr},
    {"http://", nullptr, nullptr},
    // IPv6 and IPv4 hosts.
    {"http://[::1]:8080/", "http://[::1]:8080/", "http://[::1]:8080"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "http://[::1]"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "http://[::ffff:c0a8:1]"},
    {"http://[::1/", nullptr, nullptr},
    {"http://[::1]x/", nullptr, nullptr},
    {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://127.0.0.1./", "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://0300.0250.0.1/", "http://192.168.0.1/", "http://192.168.0.1"},
    {"http://4294967295/", "http://255.255.255.255/", "http://255.255.255.255"},
    {"http://4294967296/", nullptr, nullptr},
    {"http://09.1/", nullptr, nullptr},
    // Domains: percent-decoded, lower-cased, IDNA.
    {"http://ex%41mple.com/", "http://example.com/", "http://example.com"},
    {"http://ex%zzample.com/", nullptr, nullptr},
    {"http://bücher.de/", "http://xn--bcher-kva.de/", "http://xn--bcher-kva.de"},
    {"http://ÉXAMPLE.com/", "http://xn--xample-9ua.com/", "http://xn--xample-9ua.com"},
    {"http://xn--bcher-kva.de/", "http://xn--bcher-kva.de/", "http://xn--bcher-kva.de"},
    {"http://-x.com/", "http://-x.com/", "http://-x.com"},
    {"http://a..b/", "http://a..b/", "http://a..b"},
    // Chromium accepts these three; the standard refuses a space in a host and a bad punycode label.
    {"http://exa mple.com/", nullptr, nullptr},
    {"http://ex%20ample.com/", nullptr, nullptr},
    {"http://xn--a.com/", nullptr, nullptr},
    // Percent-encoding per component (Chromium also encodes ^ and | in paths; the standard doesn't).
    {"http://example.com/a b/\"q\"<>`{}?a b'c\"#a b`<>",
     "http://example.com/a%20b/%22q%22%3C%3E%60%7B%7D?a%20b%27c%22#a%20b%60%3C%3E", "http://example.com"},
    {"https://example.com/é?é#é", "https://example.com/%C3%A9?%C3%A9#%C3%A9", "https://example.com"},
    {"https://x/?%zz#%zz", "https://x/?%zz#%zz", "https://x"},
    {"http://example.com/?q=\\x", "http://example.com/?q=\\x", "http://example.com"},
    {"https://example.com/%2e%2E/x", "https://example.com/x", "https://example.com"},
    {"https://example.com/a/%2e/b", "https://example.com/a/b", "https://example.com"},
    // Surrounding controls and spaces are trimmed; tabs and line breaks inside are dropped.
    {"  http://trim.example/  ", "http://trim.example/", "http://trim.example"},
    {"http://ex\tam\nple.com/", "http://example.com/", "http://example.com"},
    {"file:/tmp/x", "file:///tmp/x", "null"},
    {"file:///C:/x/../..", "file:///C:/", "null"},
};

TEST(ParseUrl, AbsoluteTable)
{
    for (const Case& c : absolute_cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url.has_value()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->href(), c.href);
        auto origin = url_origin(*url);
        EXPECT_EQ(origin ? origin->serialize() : "null", c.origin);
    }
}

TEST(ParseUrl, InvalidUtf8BecomesReplacementCharacter)
{
    auto url = parse_url("https://x/a\xff"
                         "b");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://x/a%EF%BF%BDb");
}

TEST(ParseUrl, RelativeReferencesTable)
{
    const auto base = parse_url("https://quillomere.com/chat?x#y");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"/menubar", "https://quillomere.com/menubar"},
        {"menubar", "https://quillomere.com/menubar"},
        {"//evil.example", "https://evil.example/"},
        {"/\\evil.example", "https://evil.example/"},
        {"\\\\evil.example", "https://evil.example/"},
        {"../x", "https://quillomere.com/x"},
        {"/%2e%2e/x", "https://quillomere.com/x"},
        {"/a/./b/../c", "https://quillomere.com/a/c"},
        {"?q=1", "https://quillomere.com/chat?q=1"},
        {"#frag", "https://quillomere.com/chat?x#frag"},
        {"", "https://quillomere.com/chat?x"},
        {" /spaced", "https://quillomere.com/spaced"},
        {"https:foo", "https://quillomere.com/foo"},
        {"http:foo", "http://foo/"},
        {"/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}",
         "https://quillomere.com/api/v1/desktop/update/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
         "%7B%7Bcurrent_version%7D%7D"},
    };
    for (const auto& [reference, expected] : cases) {
        SCOPED_TRACE(reference);
        auto url = join_url(*base, reference);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), expected);
    }
    const auto opaque = parse_url("about:blank");
    EXPECT_FALSE(join_url(*opaque, "/x"));
    EXPECT_EQ(join_url(*opaque, "#f")->href(), "about:blank#f");
}

TEST(FormQuery, ReadsPairsInOrder)
{
    const QueryPairs expected = {{"a", "1"}, {"b", "x y"}, {"c", "A%zz"}, {"d", ""}, {"", "e"}, {"a", "2"}};
    EXPECT_EQ(read_form_query("a=1&b=x+y&&c=%41%zz&d&=e&a=2"), expected);
    EXPECT_EQ(read_form_query("t=%FF"), (QueryPairs{{"t", "\xEF\xBF\xBD"}}));
    EXPECT_TRUE(read_form_query("").empty());
}

TEST(FormQuery, WritesAndAppends)
{
    EXPECT_EQ(write_form_query({{"k y", "a b&c=d/é*~!'()"}}), "k+y=a+b%26c%3Dd%2F%C3%A9*%7E%21%27%28%29");
    auto url = parse_url("https://quillomere.com/api/v1/desktop/claim");
    append_query_pairs(*url, {{"ticket", "abc"}, {"verifier", "v-_1"}, {"os", "linux"}});
    EXPECT_EQ(url->href(), "https://quillomere.com/api/v1/desktop/claim?ticket=abc&verifier=v-_1&os=linux");
    auto with_query = parse_url("https://x/?a=1");
    append_query_pairs(*with_query, {{"b", "2"}});
    EXPECT_EQ(with_query->href(), "https://x/?a=1&b=2");
    EXPECT_EQ(read_form_query(*with_query->query), (QueryPairs{{"a", "1"}, {"b", "2"}}));
}

TEST(SameOrigin, ComparesSchemeHostAndEffectivePort)
{
    const auto base = parse_url("https://quillomere.com/");
    const std::pair<const char*, bool> cases[] = {
        {"https://quillomere.com/any/path?q=1#f", true},
        {"https://quillomere.com:443/", true},
        {"https://QUILLOMERE.com", true},
        {"http://quillomere.com/", false},
        {"https://quillomere.com:8443/", false},
        {"https://sub.quillomere.com/", false},
        {"https://quillomere.com.evil.example/", false},
        {"https://quillomere.com@evil.example/", false},
        {"about:blank", false},
        {"data:text/html,x", false},
        {"blob:https://quillomere.com/uuid", true},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto url = parse_url(text);
        ASSERT_TRUE(url);
        EXPECT_EQ(same_origin(*url, *base), expected);
    }
    // A hand-built URL with the default port written out still matches.
    Url explicit_port = *base;
    explicit_port.port = 443;
    EXPECT_TRUE(same_origin(explicit_port, *base));
}

TEST(AppUrl, IsTheBuildSettingAndItsOrigin)
{
    const Url& app = parse_app_url();
    EXPECT_TRUE(check_same_origin(app));
    EXPECT_TRUE(check_same_origin(*join_url(app, "/menubar?x=1#y")));
    EXPECT_FALSE(check_same_origin(*join_url(app, "//evil.example/")));
    EXPECT_FALSE(check_same_origin(*join_url(app, "/\\evil.example/")));
    EXPECT_FALSE(check_same_origin(*parse_url("about:blank")));
    EXPECT_EQ(app_origin_text(), url_origin(app)->serialize());
    EXPECT_FALSE(app_origin_text().ends_with("/"));
}

TEST(PercentDecode, LeavesBrokenEscapes)
{
    EXPECT_EQ(percent_decode("a%20b%2"), "a b%2");
    EXPECT_EQ(percent_decode("%zz%41%"), "%zzA%");
}

}  // namespace
}  // namespace qm::url
