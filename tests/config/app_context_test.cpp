/*
 * Tests the start-up context built from the embedded page assets and icon group: its settings,
 * package identity, page policy, service entries, command authority and window icon. Most tests
 * call build_app_context and inspect fields of the resulting AppContext. One test rewrites its
 * plugins map to feed deep_link_schemes and updater_settings entries of unexpected shape. The icon
 * tests pass explicit width and height metrics and hand-made PNG bytes to decode_png, load_icon
 * and build_app_context, and check the size, alpha and absence of the result.
 */
#include "config/app_context.h"

#include <string>

#include <gtest/gtest.h>

#include "config/build_settings.h"

namespace qm::config {
namespace {

TEST(AppContext, IdentityAndPackage)
{
    // The result holds either the context or an error text, which is printed when the assertion
    // fails.
    auto built = build_app_context(embedded_page_assets());
    ASSERT_TRUE(built) << built.error();
    const AppContext& c = *built;
    EXPECT_EQ(c.settings.product_name, "Quillomere");
    EXPECT_EQ(app_version(c), "0.3.0");
    EXPECT_EQ(app_identifier(c), build::app_identifier);
    EXPECT_EQ(app_identifier(c).size(), 22u);
    EXPECT_TRUE(app_identifier(c).ends_with(".desktop"));

    EXPECT_EQ(c.package.name, "Quillomere");
    EXPECT_EQ(c.package.version, (SemanticVersion{0, 3, 0, "", ""}));
    EXPECT_EQ(c.package.authors, "");
    EXPECT_EQ(c.package.package_name, "quillomere-desktop");
    EXPECT_EQ(c.package.description.size(), 101u);

    EXPECT_EQ(c.settings.build.frontend_dist, "../screen");
    EXPECT_FALSE(c.settings.build.dev_url);
    EXPECT_EQ(c.settings.bundle.icons.size(), 5u);
    // Windows and the tray icon are made by code, none by the settings.
    EXPECT_TRUE(c.settings.app.windows.empty());
    EXPECT_FALSE(c.settings.app.tray_icon);
    EXPECT_FALSE(c.settings.app.freeze_prototype);
    ASSERT_TRUE(c.settings.app.csp);
    EXPECT_EQ(c.settings.app.csp->size(), 6u);
    EXPECT_FALSE(c.byte_buffer);
    EXPECT_FALSE(c.second_image);
    // Every entry in the embedded asset table shows up in the context's asset list.
    EXPECT_EQ(c.assets.list_assets().size(), embedded_page_assets().assets.entry_count);

    // The policy for the page must contain each of that page's script hashes as well as the
    // default-src 'self' directive.
    const std::string policy = page_policy_for(c, "/index.html");
    for (const PolicyHash& h : c.assets.policy_hashes_for("/index.html"))
        EXPECT_NE(policy.find(h.hash), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
}

TEST(AppContext, ServiceSettingsAsOrderedJson)
{
    auto built = build_app_context(embedded_page_assets());
    ASSERT_TRUE(built);
    const AppContext& c = *built;
    ASSERT_EQ(c.settings.plugins.size(), 2u);
    // plugins holds ordered_json values, so dump() keeps keys in their written order and can be
    // compared as exact text.
    EXPECT_EQ(c.settings.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["quillomere-desktop"]}})");
    EXPECT_EQ(deep_link_schemes(c), std::vector<std::string>{"quillomere-desktop"});

    const nlohmann::ordered_json& updater = c.settings.plugins.at("updater");
    // The public key comes from the build settings and sits first. The entry carries no endpoints
    // key.
    EXPECT_EQ(updater.dump(),
              R"({"pubkey":")" + std::string(build::updater_pubkey_base64)
                  + R"(","requireSignedVersion":true,"windows":{"installMode":"passive"}})");
    EXPECT_FALSE(updater.contains("endpoints"));
    const auto settings = updater_settings(c);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->pubkey.size(), 152u);
    EXPECT_TRUE(settings->require_signed_version);
    EXPECT_EQ(settings->install_mode, "passive");
}

// The readers of the service entries find nothing, and throw nothing, in an entry of another shape.
TEST(AppContext, ServiceEntriesOfAnotherShapeGiveNothing)
{
    auto built = build_app_context(embedded_page_assets());
    ASSERT_TRUE(built);
    AppContext& c = *built;
    using Json = nlohmann::ordered_json;
    // The shapes tried are a string, an array, desktop as an array, schemes as a string, a numeric
    // pubkey, and a pubkey without requireSignedVersion. Both readers must give nothing for each.
    for (const char* odd : {R"("x")", "[1]", R"({"desktop":["schemes"]})", R"({"desktop":{"schemes":"a"}})",
                            R"({"pubkey":1,"requireSignedVersion":true})", R"({"pubkey":"k"})"}) {
        c.settings.plugins["deep-link"] = Json::parse(odd);
        c.settings.plugins["updater"] = Json::parse(odd);
        EXPECT_TRUE(deep_link_schemes(c).empty()) << odd;
        EXPECT_FALSE(updater_settings(c)) << odd;
    }
    // With no entries at all, both readers also give nothing.
    c.settings.plugins.clear();
    EXPECT_TRUE(deep_link_schemes(c).empty());
    EXPECT_FALSE(updater_settings(c));

    // Items in schemes that are not strings are dropped, and the order of the rest is kept.
    c.settings.plugins["deep-link"] = Json::parse(R"({"desktop":{"schemes":["a",1,"b"]}})");
    EXPECT_EQ(deep_link_schemes(c), (std::vector<std::string>{"a", "b"}));
    // A windows value that is not an object leaves install_mode empty, while the key and flag are
    // still read.
    c.settings.plugins["updater"] = Json::parse(R"({"pubkey":"k","requireSignedVersion":false,"windows":"passive"})");
    const auto settings = updater_settings(c);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->pubkey, "k");
    EXPECT_FALSE(settings->require_signed_version);
    EXPECT_EQ(settings->install_mode, "");
}

TEST(AppContext, NoCommandIsAllowedBeforeStartUpGrantsIt)
{
    auto built = build_app_context(embedded_page_assets());
    ASSERT_TRUE(built);
    const CommandAuthority& authority = built->authority;
    // An app manifest is present but grants no command, so the command list starts empty.
    EXPECT_TRUE(authority.resolved().has_app_manifest);
    EXPECT_TRUE(authority.resolved().allowed_commands.empty());
    EXPECT_EQ(authority.manifests().size(), 19u);
    for (std::string_view command : desktop_command_names())
        EXPECT_FALSE(authority.allowed_without_capability(command)) << command;
    // The listen command also needs a capability, like each desktop command.
    EXPECT_FALSE(authority.allowed_without_capability(listen_command));
}

TEST(AppContext, DefaultWindowIconAtTheLargeIconSize)
{
    auto built = build_app_context(embedded_page_assets());
    ASSERT_TRUE(built);
    ASSERT_TRUE(built->default_window_icon);
    const IconImage& icon = *built->default_window_icon;
    // The default build uses metrics of 32 by 32.
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 32u * 32 * 4);
    // The tile has rounded corners: the corner pixel is clear, the middle opaque.
    EXPECT_EQ(icon.rgba[3], 0);
    // rgba[3] is the alpha of the top-left pixel. (16 * 32 + 16) * 4 + 3 = 2115 is the alpha of
    // the pixel at row 16, column 16.
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);

    // A metric of zero or less stands for 32; others are honoured.
    struct Case {
        int w, h;
        std::uint32_t want_w, want_h;
    };
    // Each metric is replaced by 32 on its own when it is zero or less: -5x48 becomes 32x48.
    // 300x300 is honoured, bigger than the largest embedded image.
    for (const Case& k : {Case{0, 0, 32, 32}, Case{-5, 48, 32, 48}, Case{16, 0, 16, 32}, Case{20, 20, 20, 20},
                          Case{300, 300, 300, 300}}) {
        auto other = build_app_context(embedded_page_assets(), embedded_icon_group(), k.w, k.h);
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->default_window_icon) << k.w << "x" << k.h;
        EXPECT_EQ(other->default_window_icon->width, k.want_w);
        EXPECT_EQ(other->default_window_icon->height, k.want_h);
        EXPECT_EQ(other->default_window_icon->rgba.size(), std::size_t{k.want_w} * k.want_h * 4);
    }
}

TEST(AppContext, MissingOrUnreadableIconLeavesItAbsent)
{
    const std::uint8_t not_png[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    const EmbeddedIcon broken[] = {{32, not_png, sizeof not_png}};
    // A cut PNG: the header reads but the pixels do not.
    const EmbeddedIcon real = embedded_icon_group().back();
    // Half of the last image's bytes: enough for the header to read, but not the pixels.
    const EmbeddedIcon cut[] = {{real.size, real.png, real.png_size / 2}};
    // A monochrome icon: a readable 2x2 PNG, greyscale at one bit per pixel.
    const std::uint8_t bilevel_png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x5a, 0xcd, 0x30, 0x89, 0x00, 0x00, 0x00,
        0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x68, 0x60, 0x70, 0x00, 0x00, 0x01, 0xc4, 0x00, 0xc1, 0xa6,
        0x9b, 0xe6, 0xba, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // decode_png accepts these bytes, so the missing icon below does not come from unreadable
    // data.
    ASSERT_TRUE(decode_png(bilevel_png));
    const EmbeddedIcon monochrome[] = {{32, bilevel_png, sizeof bilevel_png}};

    // Start-up goes on silently: no icon, and not a word on standard error.
    testing::internal::CaptureStderr();
    // An empty group, then broken, cut and monochrome data, all built while standard error is
    // captured.
    auto none = build_app_context(embedded_page_assets(), {}, 32, 32);
    auto unreadable = build_app_context(embedded_page_assets(), broken, 32, 32);
    auto truncated = build_app_context(embedded_page_assets(), cut, 32, 32);
    auto bilevel = build_app_context(embedded_page_assets(), monochrome, 32, 32);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Each build still succeeds; only the window icon is absent.
    for (const auto* built : {&none, &unreadable, &truncated, &bilevel}) {
        ASSERT_TRUE(*built);
        EXPECT_FALSE((*built)->default_window_icon);
    }
}

TEST(Icon, GroupPicksTheSmallestLargeEnoughImage)
{
    const auto group = embedded_icon_group();
    ASSERT_GE(group.size(), 1u);
    // Each embedded image decodes to a square of the size its entry states.
    for (const EmbeddedIcon& icon : group) {
        const auto image = decode_png({icon.png, icon.png_size});
        ASSERT_TRUE(image) << icon.size;
        EXPECT_EQ(image->width, icon.size);
        EXPECT_EQ(image->height, icon.size);
    }
    // At an exact size the image comes out unscaled.
    const auto exact = load_icon(group, 32, 32);
    const auto direct = std::find_if(group.begin(), group.end(), [](const EmbeddedIcon& i) { return i.size == 32; });
    ASSERT_NE(direct, group.end());
    ASSERT_TRUE(exact);
    // At 32x32 the loaded pixels equal those of the 32 image decoded directly.
    EXPECT_EQ(exact->rgba, decode_png({direct->png, direct->png_size})->rgba);
}

TEST(Icon, PngWithoutAlphaIsOpaque)
{
    // A 1x1 RGB PNG (colour type 2): red.
    const std::uint8_t rgb_png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                                    0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
                                    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
                                    0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    const auto image = decode_png(rgb_png);
    ASSERT_TRUE(image);
    // The missing alpha channel is filled with 255.
    EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255}));
}

}  // namespace
}  // namespace qm::config
