/*
 * Checks the permission manifests built into the config layer and the authority that turns
 * identifiers into grants. desktop_commands lists the program's own commands and who grants each
 * one; build_manifest_map turns them into an "__app-acl__" manifest with one allow- and one deny-
 * permission per command, placed next to eighteen platform module manifests. resolve_identifier
 * splits an identifier into a manifest key and a name and looks it up, and check_identifier_form
 * judges its spelling. CommandAuthority::make_grant resolves a list of identifiers into a
 * CapabilityGrant, whose allows gives the answer for one command name.
 */
#include "config/manifest.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qm::config {
namespace {

TEST(DesktopCommands, ThirtyEightInByteOrderWithBothCapabilities)
{
    const auto names = desktop_command_names();
    ASSERT_EQ(names.size(), 38u);
    // Sorted and without duplicates, so the names form a strictly increasing byte-order list.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 38u);
    // '_' is below 's' in byte order, so "desktop_program_tools" comes before "desktop_programs";
    // the order is a plain byte comparison and does not go by words.
    EXPECT_LT(std::string_view("desktop_program_tools"), std::string_view("desktop_programs"));

    std::vector<std::string_view> banner;
    for (const DesktopCommand& c : desktop_commands()) {
        EXPECT_TRUE(c.name.starts_with("desktop_")) << c.name;
        // Exactly the four commands below are granted by the screen banner, in this order.
        if (c.granted_by == GrantedBy::screen_banner)
            banner.push_back(c.name);
    }
    EXPECT_EQ(banner,
              (std::vector<std::string_view>{"desktop_screen_answer", "desktop_screen_frame_ready",
                                             "desktop_screen_input", "desktop_screen_stop"}));
}

TEST(AppManifest, SeventySixPermissionsOneCommandEach)
{
    const ManifestMap map = build_manifest_map();
    ASSERT_EQ(map.size(), 19u);
    // The app manifest comes first, ahead of the module keys, which all start with a lowercase
    // letter.
    EXPECT_EQ(map.begin()->first, "__app-acl__");

    const PermissionManifest& app = map.begin()->second;
    EXPECT_FALSE(app.default_set);
    EXPECT_TRUE(app.permission_sets.empty());
    EXPECT_FALSE(app.manifest_value);
    // 76 is 38 commands times one allow and one deny permission.
    ASSERT_EQ(app.permissions.size(), 76u);

    int allows = 0;
    int denies = 0;
    for (const auto& [id, p] : app.permissions) {
        EXPECT_EQ(id, p.identifier);
        // Identifiers use hyphens only: the underscores of a command name become hyphens, as in
        // desktop_screen_frame_ready and allow-desktop-screen-frame-ready below.
        EXPECT_EQ(id.find_first_of("_:"), std::string::npos) << id;
        EXPECT_TRUE(check_identifier_form(id)) << id;
        // Every permission in the app manifest leaves all of its optional fields empty.
        EXPECT_FALSE(p.description || p.allowed_scope || p.denied_scope || p.platforms || p.version) << id;
        if (id.starts_with("allow-desktop-")) {
            ++allows;
            EXPECT_EQ(p.allowed_commands.size(), 1u);
            EXPECT_TRUE(p.denied_commands.empty());
        } else if (id.starts_with("deny-desktop-")) {
            ++denies;
            EXPECT_TRUE(p.allowed_commands.empty());
            EXPECT_EQ(p.denied_commands.size(), 1u);
        }
    }
    EXPECT_EQ(allows, 38);
    EXPECT_EQ(denies, 38);

    const Permission& allow = app.permissions.at("allow-desktop-screen-frame-ready");
    EXPECT_EQ(allow.allowed_commands, std::vector<std::string>{"desktop_screen_frame_ready"});
    const Permission& deny = app.permissions.at("deny-desktop-screen-frame-ready");
    EXPECT_EQ(deny.denied_commands, std::vector<std::string>{"desktop_screen_frame_ready"});

    // The map's order of identifiers follows the byte order of the command names.
    std::vector<std::string> allow_order;
    for (const auto& [id, p] : app.permissions) {
        if (id.starts_with("allow-"))
            allow_order.push_back(p.allowed_commands.front());
    }
    EXPECT_TRUE(std::equal(allow_order.begin(), allow_order.end(), desktop_command_names().begin()));
}

// Each row gives a module key, its number of permissions and the size of its default set.
TEST(PlatformManifests, KeysSizesAndDefaultSets)
{
    struct Row {
        const char* key;
        std::size_t permissions;
        std::size_t defaults;
    };
    const Row rows[] = {{"autostart", 6, 3},      {"core", 0, 9},
                        {"core:app", 32, 8},      {"core:event", 8, 4},
                        {"core:image", 10, 5},    {"core:menu", 44, 22},
                        {"core:path", 16, 8},     {"core:resources", 2, 1},
                        {"core:tray", 24, 12},    {"core:webview", 36, 4},
                        {"core:window", 158, 28}, {"deep-link", 8, 1},
                        {"dialog", 10, 3},        {"global-shortcut", 10, 0},
                        {"notification", 34, 17}, {"opener", 7, 3},
                        {"positioner", 6, 3},     {"updater", 8, 4}};
    const ManifestMap map = build_manifest_map();
    // Skips the app manifest; the rows must follow the map's own order exactly, or the key check
    // fails.
    auto it = std::next(map.begin());
    std::set<std::string> commands;
    std::size_t command_count = 0;
    for (const Row& row : rows) {
        ASSERT_NE(it, map.end());
        EXPECT_EQ(it->first, row.key);
        const PermissionManifest& m = it->second;
        EXPECT_EQ(m.permissions.size(), row.permissions) << row.key;
        ASSERT_TRUE(m.default_set) << row.key;
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->permissions.size(), row.defaults) << row.key;
        EXPECT_TRUE(m.permission_sets.empty());
        for (const auto& [id, p] : m.permissions) {
            // The form is checked with the module key in front, the way the full identifier is
            // written.
            EXPECT_TRUE(check_identifier_form(std::string(row.key) + ":" + id)) << id;
            EXPECT_FALSE(p.description || p.platforms || p.version);
            for (const std::string& c : p.allowed_commands) {
                commands.insert(c);
                ++command_count;
                // Module commands never carry the desktop_ prefix, so they cannot clash with the
                // program's own commands.
                EXPECT_FALSE(c.starts_with("desktop_")) << c;
            }
        }
        // Every default set resolves, so "core:default" and friends are usable grants.
        EXPECT_TRUE(resolve_identifier(map, std::string(row.key) + ":default")) << row.key;
        ++it;
    }
    // No two modules share a command name.
    EXPECT_EQ(commands.size(), command_count);
}

TEST(IdentifierForm, Table)
{
    // 116 characters is the longest accepted identifier; one more character is refused.
    const std::string len116 = "allow-" + std::string(110, 'a');
    ASSERT_EQ(len116.size(), 116u);
    struct Case {
        std::string id;
        bool ok;
    };
    // Each colon-separated part must be non-empty ASCII letters, digits and hyphens, and may not
    // start or end with a hyphen. Three or more parts are accepted under "core" but refused under
    // "opener" or "corex".
    const Case cases[] = {
        {"allow-desktop-os", true},
        {"core:event:allow-listen", true},
        {"core:a:b:c", true},
        {"dialog:allow-open", true},
        {"A1-b", true},
        {"7", true},
        {len116, true},
        {len116 + "a", false},
        {"", false},
        {"-allow", false},
        {":allow", false},
        {"allow-", false},
        {"allow:", false},
        {"dialog-:open", false},
        {"dialog:-open", false},
        {"deep-link:allow-register", true},
        {"opener:x:allow-open", false},
        {"corex:a:b", false},
        {"allow_desktop_os", false},
        {"allow desktop", false},
        {"allow-déjà", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_identifier_form(c.id), c.ok) << c.id;
}

TEST(ResolveIdentifier, SplitsAndLooksUp)
{
    const ManifestMap map = build_manifest_map();
    // The split is at the last colon, so "core:event" stays whole as the key.
    const auto parts = split_identifier("core:event:allow-listen");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->key, "core:event");
    EXPECT_EQ(parts->name, "allow-listen");
    const auto plain = split_identifier("allow-desktop-os");
    ASSERT_TRUE(plain);
    // An identifier without a colon belongs to the app manifest.
    EXPECT_EQ(plain->key, "__app-acl__");

    // The program's "default" has no set: nothing, and no error.
    const auto def = resolve_identifier(map, "default");
    ASSERT_TRUE(def);
    EXPECT_TRUE(def->empty());

    // Refused: an unknown name, an unknown module, a trailing hyphen, an empty key part, and
    // spelling out the app manifest key.
    for (const char* missing : {"allow-desktop-nothing", "nothing:allow-x", "core:event:allow-nothing",
                                "allow-desktop-os-", "core::allow-listen", "__app-acl__:allow-desktop-os"})
        EXPECT_FALSE(resolve_identifier(map, missing)) << missing;

    // Every command's allow identifier resolves to exactly one permission that lists that command
    // alone.
    for (std::string_view command : desktop_command_names()) {
        const auto r = resolve_identifier(map, allow_identifier(command));
        ASSERT_TRUE(r) << command;
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front()->allowed_commands, std::vector<std::string>{std::string(command)});
    }
    for (std::string_view id : {event_listen_permission, event_unlisten_permission}) {
        const auto r = resolve_identifier(map, id);
        ASSERT_TRUE(r) << id;
        ASSERT_EQ(r->size(), 1u);
    }
    EXPECT_EQ(resolve_identifier(map, event_listen_permission)->front()->allowed_commands,
              std::vector<std::string>{"listen"});
    EXPECT_EQ(resolve_identifier(map, event_unlisten_permission)->front()->allowed_commands,
              std::vector<std::string>{"unlisten"});

    // "core:default" gathers the nine core modules' default sets.
    const auto core = resolve_identifier(map, "core:default");
    ASSERT_TRUE(core);
    // The expected 92 adds up the default set sizes of the nine core:* rows in the table above, so
    // the answer is counted in permissions rather than in sets.
    EXPECT_EQ(core->size(), 8u + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28);
}

// Collects the allow identifiers of every command granted by who, plus the listen and unlisten
// permissions when asked.
std::vector<std::string> capability(GrantedBy who, bool with_events)
{
    std::vector<std::string> ids;
    for (const DesktopCommand& c : desktop_commands()) {
        if (c.granted_by == who)
            ids.push_back(allow_identifier(c.name));
    }
    if (with_events) {
        ids.emplace_back(event_listen_permission);
        ids.emplace_back(event_unlisten_permission);
    }
    return ids;
}

TEST(CommandAuthority, GrantsAllowExactlyTheirCommands)
{
    const CommandAuthority authority(build_manifest_map(), ResolvedGrants{});
    const auto site = authority.make_grant(capability(GrantedBy::site, true));
    const auto banner = authority.make_grant(capability(GrantedBy::screen_banner, false));
    ASSERT_TRUE(site);
    ASSERT_TRUE(banner);
    // 34 commands are granted by the site; the banner's four make up the 38.
    ASSERT_EQ(capability(GrantedBy::site, false).size(), 34u);

    for (const DesktopCommand& c : desktop_commands()) {
        // Each grant allows exactly its own group and nothing from the other.
        EXPECT_EQ(site->allows(c.name), c.granted_by == GrantedBy::site) << c.name;
        EXPECT_EQ(banner->allows(c.name), c.granted_by == GrantedBy::screen_banner) << c.name;
        // Nothing is granted before start-up adds its capabilities.
        EXPECT_FALSE(authority.allowed_without_capability(c.name));
    }
    EXPECT_TRUE(site->allows(listen_command));
    EXPECT_TRUE(site->allows(unlisten_command));
    EXPECT_FALSE(banner->allows(listen_command));
    // Being granted listen does not grant emit; unknown and empty names are refused.
    EXPECT_FALSE(site->allows("emit"));
    EXPECT_FALSE(site->allows("desktop_nothing"));
    EXPECT_FALSE(site->allows(""));
}

TEST(CommandAuthority, DenyBeatsAllowAndBadIdentifiersFail)
{
    const CommandAuthority authority(build_manifest_map(), ResolvedGrants{});
    // A deny in the same list overrides an allow for the same command, while the other allows
    // still hold.
    const auto both = authority.make_grant({"deny-desktop-os", "allow-desktop-os", "allow-desktop-info"});
    ASSERT_TRUE(both);
    EXPECT_FALSE(both->allows("desktop_os"));
    EXPECT_TRUE(both->allows("desktop_info"));

    // One unknown identifier makes the whole grant fail, and the error names it.
    const auto bad = authority.make_grant({"allow-desktop-os", "allow-desktop-nothing"});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("allow-desktop-nothing"), std::string::npos);
    // A malformed identifier also fails.
    EXPECT_FALSE(authority.make_grant({"core:x:y:allow-desktop-os-"}));
}

}  // namespace
}  // namespace qm::config
