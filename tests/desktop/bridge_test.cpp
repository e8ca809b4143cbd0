// The plain parts of the desktop layer: grants, call replies and the policy meta element.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/desktop.h"
#include "desktop/frame_grant.h"
#include "desktop/grants.h"
#include "desktop/qt/qt_bridge.h"
#include "desktop/qt/qt_desktop.h"
#include "tests/support/test_support.h"

using namespace qm;
using namespace qm::desktop;

namespace {

// Stands in for the permission resolver. Each known id maps to one ResolvedPermission whose first
// list names allowed commands and whose second names denied ones, so allow-desktop-os allows
// desktop_os and deny-desktop-os denies it. Any other id returns an error, which GrantTable::add
// has to treat as a failure.
std::expected<std::vector<ResolvedPermission>, std::string> resolve(std::string_view id)
{
    if (id == "allow-desktop-os")
        return std::vector<ResolvedPermission>{{{"desktop_os"}, {}}};
    if (id == "deny-desktop-os")
        return std::vector<ResolvedPermission>{{{}, {"desktop_os"}}};
    if (id == "allow-desktop-screen-input")
        return std::vector<ResolvedPermission>{{{"desktop_screen_input"}, {}}};
    if (id == "core:event:allow-listen")
        return std::vector<ResolvedPermission>{{{"listen"}, {}}};
    return std::unexpected(std::string("does not resolve"));
}

GrantTable site_and_banner()
{
    GrantTable table(resolve);
    EXPECT_TRUE(table.add({"site",
                           {"main", "menubar"},
                           true,
                           {"https://app.example.com/*"},
                           {"allow-desktop-os", "core:event:allow-listen"}}));
    EXPECT_TRUE(table.add({"screen-banner", {"screen-banner-*"}, true, {}, {"allow-desktop-screen-input"}}));
    return table;
}

// A star matches any run of characters, the empty run included, while every other character must
// match exactly and case counts. So "screen-banner-*" takes "screen-banner-" but not
// "screen-banner", whose missing dash no star can supply.
TEST(LabelPattern, MatchesWithStars)
{
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
    for (auto c : std::initializer_list<Case>{{"main", "main", true},
                                              {"main", "main2", false},
                                              {"screen-banner-*", "screen-banner-1", true},
                                              {"screen-banner-*", "screen-banner-", true},
                                              {"screen-banner-*", "screen-banner", false},
                                              {"*", "", true},
                                              {"a*b*c", "axxbyyc", true},
                                              {"a*b*c", "axxbyy", false},
                                              {"Main", "main", false}})
        EXPECT_EQ(match_label_pattern(c.pattern, c.label), c.match) << c.pattern << " / " << c.label;
}

// check returns unknown only when no capability names the command at all. It returns not_allowed
// when one does but none covers this window and address, and allowed otherwise. The pattern
// compares scheme, host (without regard to case) and port, with 443 as the https default, rather
// than text prefixes.
TEST(GrantTable, ChecksWindowAndOriginNotTextPrefixes)
{
    auto table = site_and_banner();
    using V = GrantTable::Verdict;
    struct Case {
        const char* command;
        const char* window;
        const char* url;
        V verdict;
    };
    for (auto c : std::initializer_list<Case>{
             {"desktop_os", "main", "https://app.example.com/", V::allowed},
             {"desktop_os", "menubar", "https://app.example.com/menubar?x=1#f", V::allowed},
             {"desktop_os", "main", "https://app.example.com:443/chat", V::allowed},
             {"desktop_os", "main", "https://APP.example.com/chat", V::allowed},
             {"desktop_os", "main", "qm-local://localhost/index.html", V::allowed},
             {"desktop_os", "main", "http://app.example.com/", V::not_allowed},
             {"desktop_os", "main", "https://app.example.com:8443/", V::not_allowed},
             {"desktop_os", "main", "https://app.example.com.evil.net/", V::not_allowed},
             {"desktop_os", "main", "https://evil.net/https://app.example.com/", V::not_allowed},
             {"desktop_os", "main", "https://x.app.example.com/", V::not_allowed},
             {"desktop_os", "main", "about:blank", V::not_allowed},
             {"desktop_os", "main", "data:text/html,<p>", V::not_allowed},
             {"desktop_os", "main", "qm-local://elsewhere/index.html", V::not_allowed},
             {"desktop_os", "screen-banner-1", "https://app.example.com/", V::not_allowed},
             {"desktop_os", "main2", "https://app.example.com/", V::not_allowed},
             {"desktop_screen_input", "main", "https://app.example.com/", V::not_allowed},
             {"desktop_screen_input", "screen-banner-7", "qm-local://localhost/index.html", V::allowed},
             {"desktop_screen_input", "screen-banner-7", "https://app.example.com/", V::not_allowed},
             {"listen", "main", "https://app.example.com/", V::allowed},
             {"listen", "screen-banner-1", "qm-local://localhost/index.html", V::not_allowed},
             {"desktop_nope", "main", "https://app.example.com/", V::unknown},
             {"Desktop_os", "main", "https://app.example.com/", V::unknown},
         })
        EXPECT_EQ(table.check(c.command, c.window, c.url), c.verdict) << c.command << " " << c.window << " " << c.url;
}

// Once capability b denies desktop_os for main at this address, the allow that a granted earlier
// no longer counts.
TEST(GrantTable, DenyWinsAndBadCapabilitiesAreRefusedWhole)
{
    GrantTable table(resolve);
    ASSERT_TRUE(table.add({"a", {"main"}, false, {"https://app.example.com/*"}, {"allow-desktop-os"}}));
    EXPECT_EQ(table.check("desktop_os", "main", "https://app.example.com/"), GrantTable::Verdict::allowed);
    ASSERT_TRUE(table.add({"b", {"main"}, false, {"https://app.example.com/*"}, {"deny-desktop-os"}}));
    EXPECT_EQ(table.check("desktop_os", "main", "https://app.example.com/"), GrantTable::Verdict::not_allowed);

    GrantTable other(resolve);
    // Capability c names one permission the resolver refuses, and d gives a pattern with no
    // scheme, so both adds fail. The unknown verdict below shows that not even c's valid
    // allow-desktop-os was kept.
    EXPECT_FALSE(other.add({"c", {"main"}, true, {}, {"allow-desktop-os", "allow-nothing"}}));
    EXPECT_FALSE(other.add({"d", {"main"}, false, {"app.example.com/*"}, {"allow-desktop-os"}}));
    EXPECT_EQ(other.check("desktop_os", "main", "qm-local://localhost/"), GrantTable::Verdict::unknown);
}

TEST(GrantTable, NamesEachWindowsOriginsAsItsDocumentsReadThem)
{
    auto table = site_and_banner();
    using Origins = std::vector<std::string>;
    EXPECT_EQ(table.window_origins("main"), (Origins{"https://app.example.com", "qm-local://localhost"}));
    EXPECT_EQ(table.window_origins("screen-banner-3"), (Origins{"qm-local://localhost"}));
    EXPECT_EQ(table.window_origins("other"), Origins{});

    struct Case {
        const char* url;
        const char* origin;
    };
    for (auto c : std::initializer_list<Case>{{"https://app.example.com/chat?x#y", "https://app.example.com"},
                                              {"https://APP.example.com:443/", "https://app.example.com"},
                                              {"http://127.0.0.1:47831/", "http://127.0.0.1:47831"},
                                              {"qm-local://localhost/index.html", "qm-local://localhost"},
                                              {"qm-local://elsewhere/index.html", "null"},
                                              {"about:blank", "null"},
                                              {"data:text/html,<p>", "null"},
                                              {"not a url", "null"}})
        EXPECT_EQ(document_origin(PageAddress(c.url)), c.origin) << c.url;
}

// document_started takes a document only if the origin its script reported equals document_origin
// of its address and is also one of the window's origins. "null", an empty string, or an origin
// foreign to the address are refused even at the application's own address.
TEST(FrameGrant, TakesOnlyDocumentsOfTheWindowsOwnOrigins)
{
    auto table = site_and_banner();
    using V = GrantTable::Verdict;
    const PageAddress app("https://app.example.com/chat");
    struct Case {
        const char* window;
        const char* url;
        const char* origin;  // as the document's script read it
        bool taken;
    };
    for (auto c : std::initializer_list<Case>{
             {"main", "https://app.example.com/chat", "https://app.example.com", true},
             {"main", "qm-local://localhost/index.html", "qm-local://localhost", true},
             {"screen-banner-1", "qm-local://localhost/index.html", "qm-local://localhost", true},
             // A page served sandboxed, or the engine's error page, at the application's address.
             {"main", "https://app.example.com/chat", "null", false},
             {"main", "https://app.example.com/chat", "", false},
             // An origin that is not the address's own, or not one of the window's.
             {"main", "https://app.example.com/chat", "qm-local://localhost", false},
             {"main", "https://evil.net/", "https://app.example.com", false},
             {"main", "https://evil.net/", "https://evil.net", false},
             {"screen-banner-1", "https://app.example.com/chat", "https://app.example.com", false},
         }) {
        // A fresh FrameGrant for each case, so no case starts from a document that an earlier case
        // accepted.
        FrameGrant frame(&table, c.window);
        EXPECT_EQ(frame.document_started(PageAddress(c.url), c.origin), c.taken)
            << c.window << " " << c.url << " " << c.origin;
    }
    // With no table, a frame takes no document and every verdict is unknown.
    FrameGrant without_grants(nullptr, "main");
    EXPECT_FALSE(without_grants.document_started(app, "https://app.example.com"));
    EXPECT_EQ(without_grants.verdict("desktop_os", app, true), V::unknown);
}

// The main window's top frame with a document of the application's origin.
class AppFrame : public ::testing::Test {
protected:
    // Each test starts with the frame holding the main window's grant for an accepted application
    // document.
    void SetUp() override { ASSERT_TRUE(frame.document_started(app, "https://app.example.com")); }

    using V = GrantTable::Verdict;
    // Members are built in declaration order and destroyed in reverse, so table exists before
    // frame stores its address and outlives frame.
    GrantTable table = site_and_banner();
    const PageAddress app{"https://app.example.com/chat"};
    const PageAddress elsewhere{"https://evil.net/"};
    FrameGrant frame{&table, "main"};
};

TEST_F(AppFrame, AFailedLoadHoldsNoGrantUntilADocumentOfTheWindowsOriginStarts)
{
    EXPECT_EQ(frame.verdict("desktop_os", app, true), V::allowed);
    // The error document stays under the application's address that failed: it is refused as a
    // page of another origin is, and a command no grant names stays unknown.
    frame.load_failed();
    // The expected value is the table's own verdict at evil.net. That is not_allowed for
    // desktop_os and listen, which site grants to main, and unknown for desktop_nope, which
    // nothing names.
    for (const auto* command : {"desktop_os", "listen", "desktop_nope"})
        EXPECT_EQ(frame.verdict(command, app, true), table.check(command, "main", elsewhere)) << command;
    EXPECT_EQ(frame.verdict("desktop_os", app, false), V::not_allowed);
    // A document of no origin, or of another, does not end it.
    EXPECT_FALSE(frame.document_started(app, "null"));
    EXPECT_FALSE(frame.document_started(elsewhere, "https://evil.net"));
    // Both refused documents leave the failed state in place.
    EXPECT_EQ(frame.verdict("desktop_os", app, true), V::not_allowed);
    // A document of the application's origin does.
    ASSERT_TRUE(frame.document_started(app, "https://app.example.com"));
    EXPECT_EQ(frame.verdict("desktop_os", app, true), V::allowed);
}

TEST_F(AppFrame, BothTheDocumentsAddressAndTheFramesAddressNowMustHoldTheGrant)
{
    EXPECT_EQ(frame.verdict("desktop_os", PageAddress("https://app.example.com/other"), false), V::allowed);
    EXPECT_EQ(frame.verdict("desktop_os", elsewhere, false), V::not_allowed);
    EXPECT_EQ(frame.verdict("desktop_nope", elsewhere, false), V::unknown);
}

// A Reply settles at most once: the first of resolve, reject and resolve_bytes reaches the sink,
// and later calls are dropped. A Reply destroyed unsettled rejects with unanswered_call_text, and
// a moved-from one sends nothing, so the three blocks yield exactly three outcomes.
TEST(Reply, SettlesExactlyOnceAndRejectsWhenDropped)
{
    std::vector<ReplyOutcome> seen;
    auto sink = [&](ReplyOutcome o) { seen.push_back(std::move(o)); };
    {
        Reply reply(sink);
        reply.resolve(nlohmann::ordered_json{{"a", 1}});
        reply.reject("late");
        reply.resolve_bytes({1});
    }
    {
        Reply dropped(sink);
        Reply moved = std::move(dropped);  // only the live one answers
    }
    {
        Reply raced(sink);
        // The two threads race, and only the winner's outcome is recorded. Since either may win,
        // the test checks only that the outcome is not a JSON resolution.
        std::thread a([&] { raced.resolve_bytes({7}); });
        std::thread b([&] { raced.reject("b"); });
        a.join();
        b.join();
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, ReplyOutcome::Kind::resolved_json);
    EXPECT_EQ(seen[0].value, (nlohmann::ordered_json{{"a", 1}}));
    EXPECT_EQ(seen[1].kind, ReplyOutcome::Kind::rejected);
    EXPECT_EQ(seen[1].value, nlohmann::ordered_json(std::string(unanswered_call_text)));
    EXPECT_NE(seen[2].kind, ReplyOutcome::Kind::resolved_json);
}

// The meta element goes right after the first opening head tag, which is matched without regard to
// case and may carry attributes. "<header>" is no head tag, so without a real one the element goes
// at the very start. The policy is attribute-escaped, and an empty policy leaves the page
// untouched.
TEST(PolicyMeta, GoesIntoTheHeadEscaped)
{
    struct Case {
        const char* html;
        const char* expected;
    };
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'self' &quot;x&lt;\">";
    for (auto c : std::initializer_list<Case>{
             {"<html><head><title>t</title></head></html>", "<html><head>@<title>t</title></head></html>"},
             {"<HTML><HEAD lang=en><b>", "<HTML><HEAD lang=en>@<b>"},
             {"<header></header><p>", "@<header></header><p>"},
             {"<p>no head</p>", "@<p>no head</p>"},
         }) {
        std::string expected = c.expected;
        expected.replace(expected.find('@'), 1, meta);
        EXPECT_EQ(insert_policy_meta(c.html, "script-src 'self' \"x<"), expected);
    }
    EXPECT_EQ(insert_policy_meta("<head></head>", ""), "<head></head>");
}

// The key and the origins are written into the script as JSON. So the key's quote is
// backslash-escaped, "</script>" and U+2028 pass through unchanged, and placeholder text inside
// the key or an origin is not replaced again.
TEST(BridgeScript, CarriesTheOriginsTheChannelClientAndTheKeyAsJson)
{
    std::string script = bridge_script_text("k\"ey</script>\u2028@QWEBCHANNEL@", {"https://app.example.com", "@KEY@"});
    EXPECT_NE(script.find("var QWebChannel"), std::string::npos) << "the channel client is missing";
    auto key = script.find("var KEY = \"k\\\"ey</script>\u2028@QWEBCHANNEL@\";");
    EXPECT_NE(key, std::string::npos);
    // The document's own origin is checked before the key is bound.
    auto check = script.find("if ([\"https://app.example.com\",\"@KEY@\"].indexOf(ORIGIN) < 0) return;");
    EXPECT_NE(check, std::string::npos);
    EXPECT_LT(check, key);
    // The origin check also comes before the first use of qt.webChannelTransport.
    EXPECT_LT(check, script.find("qt.webChannelTransport"));
    EXPECT_EQ(script.find("@ORIGINS@"), std::string::npos);
    // With an empty origin list indexOf is always negative, so the script returns before the key
    // is bound.
    EXPECT_NE(bridge_script_text("k", {}).find("if ([].indexOf(ORIGIN) < 0) return;"), std::string::npos);
}

// The template must equal the file src/desktop/qt/bridge.js exactly, which is found from the test
// source directory's parent.
TEST(BridgeScript, IsTheScriptFileByteForByte)
{
    EXPECT_EQ(bridge_script_template(), test::read_file(test::source_dir().parent_path() / "src/desktop/qt/bridge.js"));
}

TEST(PackedCall, ReadsTheFieldsAndTakesTheNameByItsLength)
{
    auto call = unpack_call(u"key doc id1 invoke json 7 a b\u00e9 1{\"t\":\"x y\"}");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->key, u"key");
    EXPECT_EQ(call->document, u"doc");
    EXPECT_EQ(call->id, u"id1");
    EXPECT_EQ(call->method, u"invoke");
    EXPECT_EQ(call->args_kind, u"json");
    EXPECT_EQ(call->name, "a b\u00e9 1{");
    // The arguments are handed on as they are, also when they are not JSON.
    EXPECT_EQ(call->args, u"\"t\":\"x y\"}");
    // Five spaces give five empty fields, then length 0, its space, an empty name and empty
    // arguments.
    auto empty = unpack_call(u"     0 ");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->name, "");
    EXPECT_EQ(empty->args, u"");
    EXPECT_EQ(unpack_call(u"k d i invoke json 000000002 ab{}")->name, "ab");

    // Refused: too few fields, a name running past the end, an empty, non-digit or signed length,
    // ten or more digits, and a newline where the space must be.
    for (const char16_t* bad : {u"", u"k d i invoke json",
                                u"k d i invoke json 2",  // no space after the length
                                u"k d i invoke json 3 ab",  // the name is longer than the text
                                u"k d i invoke json  2 ab{}", u"k d i invoke json x ab{}", u"k d i invoke json -2 ab{}",
                                u"k d i invoke json 1000000000 ab{}",  // ten digits
                                u"k d i invoke json 99999999999999999999 ab{}", u"k d i invoke json 2\nab{}"})
        EXPECT_FALSE(unpack_call(bad)) << QString::fromUtf16(bad).toStdString();
}

// On refusal, call answers with "e" and a JSON string. invalid_key comes when the text cannot be
// unpacked, the method is not invoke, or the key differs even by one character. Only a call
// showing the right key gets page_changed, which is what a call gets while no document is
// accepted.
TEST(PageBridge, RefusesWhatCannotShowTheKeyBeforeAnythingElse)
{
    BridgeHost host;
    host.invoke_key = "the-key";
    int dispatched = 0;
    host.dispatch = [&](Call&) { return ++dispatched, false; };
    PageBridge bridge(host, nullptr, "main");
    // test_echo is 9 characters long, matching the length field. Writing 99 instead makes the name
    // run past the text, so unpacking fails.
    auto packed = [](QString key, QString document, QString method, QString args) {
        return key + ' ' + document + " 1 " + method + " json 9 test_echo" + args;
    };
    const QString invalid_key = "e\"invalid invoke key\"";
    const QString page_changed = "e\"the page has changed\"";
    struct Case {
        QString packed;
        QString answer;
    };
    // Before any document said hello, and after.
    for (auto c :
         std::initializer_list<Case>{{"", invalid_key},
                                     {"not a call", invalid_key},
                                     {packed("the-key", "doc", "invoke", "{}").replace(" 9 ", " 99 "), invalid_key},
                                     {packed("the-key", "doc", "call", "{}"), invalid_key},
                                     {packed("the-kez", "doc", "invoke", "{}"), invalid_key},
                                     {packed("the-ke\u0179", "doc", "invoke", "{}"), invalid_key},
                                     {packed("the-key", "doc", "invoke", "{}"), page_changed}})
        EXPECT_EQ(bridge.call(c.packed), c.answer) << c.packed.toStdString();
    // A document is taken only at an address of one of the window's origins: with no page behind
    // the bridge there is none, and the document that said hello cannot call either.
    bridge.hello("the-key", "doc", "https://app.example.com");
    // The trailing space in "the-key " adds a separator that shifts every field, so the length
    // field reads json and unpacking fails. Arguments like "[[[" still get page_changed, so it is
    // not the arguments that are refused there.
    for (auto c : std::initializer_list<Case>{{packed("the-key", "doc", "invoke", "[[["), page_changed},
                                              {packed("the-key", "other", "invoke", "{}"), page_changed},
                                              {packed("the-key ", "doc", "listen", "{}"), invalid_key},
                                              {packed("the-key", "doc", "nothing", "{}"), invalid_key}})
        EXPECT_EQ(bridge.call(c.packed), c.answer) << c.packed.toStdString();
    EXPECT_EQ(dispatched, 0);
}

// Only https, http, mailto and tel get through, and the address comes back normalised: scheme and
// host lowercased, an empty path given "/", and a space percent-encoded. "https:" with no host,
// relative paths, empty text and "--help" give nullopt.
TEST(OutsideLink, OnlyTheFourSchemesLeaveForTheSystemOpener)
{
    struct Case {
        const char* url;
        std::optional<std::string> opened;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"https://example.org/a?b=1#c", "https://example.org/a?b=1#c"},
             {"HTTP://Example.org", "http://example.org/"},
             {"mailto:someone@example.org", "mailto:someone@example.org"},
             {"tel:+123", "tel:+123"},
             {"https://example.org/a b", "https://example.org/a%20b"},
             {"javascript:alert(1)", std::nullopt},
             {"file:///etc/passwd", std::nullopt},
             {"data:text/html,x", std::nullopt},
             {"qm-local://localhost/index.html", std::nullopt},
             {"ftp://example.org/", std::nullopt},
             {"https:", std::nullopt},
             {"/relative", std::nullopt},
             {"", std::nullopt},
             {"--help", std::nullopt},
         })
        EXPECT_EQ(outside_link(c.url), c.opened) << c.url;
}

}  // namespace
