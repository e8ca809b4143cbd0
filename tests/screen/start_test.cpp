/*
 * Exercises the screen start's validation and formatting helpers directly, with table and inline
 * cases and no desktop or threads: session ids and viewer names, ICE server lists, offer text,
 * banner navigation and placement, and the boot script placed in the banner page.
 */
#include "screen/start.h"

#include <gtest/gtest.h>

#include "screen/banner.h"

namespace qm::screen {
namespace {

TEST(ScreenStart, SessionIdsAndViewerNames)
{
    // Ids are "sc_" followed by 16 to 40 characters; '-' is accepted and '.' is not.
    EXPECT_TRUE(check_session_id("sc_" + std::string(16, 'a')));
    EXPECT_TRUE(check_session_id("sc_" + std::string(40, '-')));
    EXPECT_FALSE(check_session_id("sc_" + std::string(15, 'a')));
    EXPECT_FALSE(check_session_id("sc_" + std::string(41, 'a')));
    EXPECT_FALSE(check_session_id("sd_" + std::string(16, 'a')));
    EXPECT_FALSE(check_session_id("sc_" + std::string(15, 'a') + "."));

    // Names are cut to 60 characters, control characters are dropped, and the ends are trimmed, so
    // whitespace alone becomes empty.
    EXPECT_EQ(cut_viewer_name(std::string(80, 'v')), std::string(60, 'v'));
    EXPECT_EQ(cut_viewer_name("\n   "), "");
    EXPECT_EQ(cut_viewer_name("  Ana\x01 María\t "), "Ana María");
}

TEST(ScreenStart, IceServers)
{
    struct Case {
        std::string ice;
        std::optional<std::string> normalised;
    };
    // A single urls string becomes a list and urls is written first; upper-case schemes, spaces in
    // urls, tabs in credentials, unknown keys, empty or non-text urls, and a url of 201 characters
    // are refused, while one of 200 is kept.
    const std::vector<Case> cases = {
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {"[1,2,3,4,5,6,7,8,9]", std::nullopt},
        {"[]", "[]"},
        {R"([{"urls":"turn:h:3478","username":"u","credential":"a b"}])",
         R"([{"urls":["turn:h:3478"],"username":"u","credential":"a b"}])"},
        {R"([{"credential":"c","urls":["stun:a","turns:b"]}])", R"([{"urls":["stun:a","turns:b"],"credential":"c"}])"},
        {R"([{"urls":"TURN:h"}])", std::nullopt},
        {R"([{"urls":"turn:h x"}])", std::nullopt},
        {R"([{"urls":"turn:h","extra":1}])", std::nullopt},
        {R"([{"urls":"turn:h","credential":"a\tb"}])", std::nullopt},
        {R"([{"urls":[]}])", std::nullopt},
        {R"([{"urls":[1]}])", std::nullopt},
        {R"([{"username":"u"}])", std::nullopt},
        {R"([{"urls":"stun:)" + std::string(196, 'h') + R"("}])", std::nullopt},
        {R"([{"urls":"stun:)" + std::string(195, 'h') + R"("}])",
         R"([{"urls":["stun:)" + std::string(195, 'h') + R"("]}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ice);
        auto got = check_ice_servers(Json::parse(c.ice));
        ASSERT_EQ(got.has_value(), c.normalised.has_value());
        if (got) {
            EXPECT_EQ(got->dump(), *c.normalised);
        }
    }
}

TEST(ScreenBanner, PageRulesAndPlacement)
{
    EXPECT_TRUE(check_sdp("v=0"));
    // "v=0" plus 65533 characters is 65536 in all and passes; one more character fails, as do
    // another version line and an embedded NUL.
    EXPECT_TRUE(check_sdp("v=0" + std::string(65533, 'x')));
    EXPECT_FALSE(check_sdp("v=0" + std::string(65534, 'x')));
    EXPECT_FALSE(check_sdp("v=1 x"));
    EXPECT_FALSE(check_sdp(std::string("v=0\0x", 5)));

    // Only the local scheme's exact host "localhost" is allowed, with or without a path.
    EXPECT_TRUE(guard_banner_navigation("qm-local://localhost/index.html"));
    EXPECT_TRUE(guard_banner_navigation("qm-local://localhost"));
    EXPECT_FALSE(guard_banner_navigation("qm-local://localhost.evil/index.html"));
    EXPECT_FALSE(guard_banner_navigation("https://example.com/"));
    EXPECT_FALSE(guard_banner_navigation("file:///etc/passwd"));
    EXPECT_FALSE(guard_banner_navigation("localhost/index.html"));

    // Both results agree with centring a 400-wide banner scaled by the monitor factor, 8 scaled
    // pixels below the top: (1920 − 600) / 2 = 660 and 8 × 1.5 = 12, and 100 + (1000 − 400) / 2 =
    // 400, −50 + 8 = −42.
    EXPECT_EQ(banner_position(Monitor{{0, 0, 1920, 1080}, {}, 1.5}), std::make_pair(660, 12));
    EXPECT_EQ(banner_position(Monitor{{100, -50, 1000, 800}, {}, 1.0}), std::make_pair(400, -42));

    // With no stop key the script carries null, and the frame rate is 10 whatever the other fields
    // are.
    ScreenBoot boot{"sc_x", "v=0", Json::array(), "", "", std::nullopt};
    EXPECT_EQ(
        screen_boot_script(boot),
        R"(window.__QM_SCREEN__ = {"id":"sc_x","sdp":"v=0","iceServers":[],"viewer":"","lang":"","stopKey":null,"fps":10};)");
    boot.viewer = "</script><b>\"";
    // The viewer name is written as a JSON string, so its quote is escaped while "</script>" stays
    // as given.
    EXPECT_NE(screen_boot_script(boot).find(R"("viewer":"</script><b>\"")"), std::string::npos);
}

}  // namespace
}  // namespace qm::screen
