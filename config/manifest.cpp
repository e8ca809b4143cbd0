/*
 * Holds the table of desktop commands and builds the program's own manifest from it, one allow and
 * one deny permission per command, then checks, splits and resolves permission identifiers against
 * a manifest map. resolve_identifier starts resolve_into at depth zero; resolve_into finds the
 * manifest and either collects one permission or hands a set to resolve_set, which calls back into
 * resolve_into for each member one level deeper. The collected pointers lead into the map's nodes,
 * so the map must stay alive and unchanged while they are used. CommandAuthority owns its map, and
 * make_grant copies the command names out, so a CapabilityGrant holds no pointers.
 */
#include "config/manifest.h"

#include <algorithm>
#include <array>

namespace qm::config {

namespace {

// Four commands, desktop_screen_answer, desktop_screen_frame_ready, desktop_screen_input and
// desktop_screen_stop, are granted by the screen banner; every other one is granted by the site.
// The array size must equal the entry count, since a surplus entry fails to compile.
constexpr std::array<DesktopCommand, 38> commands{{
    {"desktop_browser_act", GrantedBy::site},
    {"desktop_browser_close", GrantedBy::site},
    {"desktop_browser_front", GrantedBy::site},
    {"desktop_browser_look", GrantedBy::site},
    {"desktop_code_call", GrantedBy::site},
    {"desktop_code_folders", GrantedBy::site},
    {"desktop_code_forget", GrantedBy::site},
    {"desktop_code_pick", GrantedBy::site},
    {"desktop_code_stop", GrantedBy::site},
    {"desktop_fit", GrantedBy::site},
    {"desktop_hide", GrantedBy::site},
    {"desktop_info", GrantedBy::site},
    {"desktop_note", GrantedBy::site},
    {"desktop_open", GrantedBy::site},
    {"desktop_os", GrantedBy::site},
    {"desktop_program_add", GrantedBy::site},
    {"desktop_program_call", GrantedBy::site},
    {"desktop_program_import", GrantedBy::site},
    {"desktop_program_remove", GrantedBy::site},
    {"desktop_program_tools", GrantedBy::site},
    {"desktop_programs", GrantedBy::site},
    {"desktop_quit", GrantedBy::site},
    {"desktop_screen_allow", GrantedBy::site},
    {"desktop_screen_answer", GrantedBy::screen_banner},
    {"desktop_screen_disallow", GrantedBy::site},
    {"desktop_screen_end", GrantedBy::site},
    {"desktop_screen_frame_ready", GrantedBy::screen_banner},
    {"desktop_screen_input", GrantedBy::screen_banner},
    {"desktop_screen_start", GrantedBy::site},
    {"desktop_screen_state", GrantedBy::site},
    {"desktop_screen_stop", GrantedBy::screen_banner},
    {"desktop_set_login", GrantedBy::site},
    {"desktop_set_shortcut", GrantedBy::site},
    {"desktop_sign_in", GrantedBy::site},
    {"desktop_tray", GrantedBy::site},
    {"desktop_update_check", GrantedBy::site},
    {"desktop_update_install", GrantedBy::site},
    {"desktop_words", GrantedBy::site},
}};

// Built at compile time from the table itself, so the names cannot fall out of step with it and
// keep its order.
constexpr auto command_names = [] {
    std::array<std::string_view, commands.size()> names{};
    for (std::size_t i = 0; i < commands.size(); ++i)
        names[i] = commands[i].name;
    return names;
}();

// Only underscores change, so "desktop_code_call" becomes "desktop-code-call".
std::string dashed(std::string_view name)
{
    std::string out(name);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Tests ASCII ranges directly, so the answer does not depend on the locale as std::isalnum's does.
bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A set names permissions of its own manifest by name, or of another by a full identifier.
// Sets may name sets; the depth cap stops a cycle.
constexpr int max_set_depth = 8;

// Declared ahead because resolve_set and resolve_into call each other.
std::expected<void, std::string> resolve_into(const ManifestMap& manifests, std::string_view identifier, int depth,
                                              std::vector<const Permission*>& out);

std::expected<void, std::string> resolve_set(const ManifestMap& manifests, std::string_view key,
                                             const PermissionSet& set, int depth, std::vector<const Permission*>& out)
{
    // Checked before any member is read, so even an empty set reached this deep fails.
    if (depth >= max_set_depth)
        return std::unexpected("permission sets nest too deeply at " + set.identifier);
    for (const std::string& member : set.permissions) {
        const bool qualified = member.find(':') != std::string::npos;
        // A bare member belongs to the set's own manifest, so in "dialog" the member "allow-open"
        // becomes "dialog:allow-open". Members of the program's manifest stay bare, because
        // split_identifier already sends a bare name there. Members with a ':', such as
        // "core:app:default", are taken as they stand.
        const std::string full = qualified || key == app_manifest_key ? member : std::string(key) + ":" + member;
        // The first failing member ends the walk; whatever was pushed before stays in `out`, and
        // resolve_identifier drops it.
        if (auto r = resolve_into(manifests, full, depth + 1, out); !r)
            return r;
    }
    return {};
}

// The order of lookups sets precedence: the name "default", then a set of that name, then a
// permission. An unknown manifest and an unknown name give the same message.
std::expected<void, std::string> resolve_into(const ManifestMap& manifests, std::string_view identifier, int depth,
                                              std::vector<const Permission*>& out)
{
    const auto parts = split_identifier(identifier);
    if (!parts)
        return std::unexpected("malformed permission identifier: " + std::string(identifier));
    const auto manifest = manifests.find(std::string(parts->key));
    if (manifest == manifests.end())
        return std::unexpected("unknown permission: " + std::string(identifier));
    const PermissionManifest& m = manifest->second;

    // A set or permission actually named "default" is never reached by that name. The program's
    // manifest has no default set, so a bare "default" resolves to nothing without error.
    if (parts->name == "default") {
        if (!m.default_set)
            return {};
        return resolve_set(manifests, parts->key, *m.default_set, depth, out);
    }
    if (auto set = m.permission_sets.find(std::string(parts->name)); set != m.permission_sets.end())
        return resolve_set(manifests, parts->key, set->second, depth, out);
    if (auto p = m.permissions.find(std::string(parts->name)); p != m.permissions.end()) {
        // std::map nodes do not move when the map grows, so this pointer stays valid until the
        // entry is erased or the map destroyed. A permission reached twice through different sets
        // is pushed twice.
        out.push_back(&p->second);
        return {};
    }
    return std::unexpected("unknown permission: " + std::string(identifier));
}

}  // namespace

std::span<const DesktopCommand> desktop_commands()
{
    return commands;
}

std::span<const std::string_view> desktop_command_names()
{
    return command_names;
}

std::string allow_identifier(std::string_view command)
{
    return "allow-" + dashed(command);
}

std::string deny_identifier(std::string_view command)
{
    return "deny-" + dashed(command);
}

std::string add_command_permissions(PermissionManifest& manifest, std::string_view name, std::string_view command)
{
    Permission allow;
    // `name` and `command` may differ: the name "set_title" with the command "window_set_title"
    // gives "allow-set-title", while the command keeps its underscores.
    allow.identifier = allow_identifier(name);
    allow.allowed_commands.emplace_back(command);
    Permission deny;
    deny.identifier = deny_identifier(name);
    deny.denied_commands.emplace_back(command);
    // Copied before `allow` is moved into the map, because the moved-from identifier can no longer
    // be returned.
    std::string allow_id = allow.identifier;
    // insert_or_assign replaces any permission already stored under the same identifier.
    manifest.permissions.insert_or_assign(allow_id, std::move(allow));
    manifest.permissions.insert_or_assign(std::string(deny.identifier), std::move(deny));
    return allow_id;
}

PermissionManifest build_app_manifest()
{
    PermissionManifest manifest;
    // Each command is its own name here, which gives 38 pairs, 76 permissions, and no default set.
    for (std::string_view command : command_names)
        add_command_permissions(manifest, command, command);
    return manifest;
}

bool check_identifier_form(std::string_view id)
{
    constexpr std::size_t max_bytes = 116;
    if (id.empty() || id.size() > max_bytes)
        return false;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return is_alnum(c) || c == '-' || c == ':'; }))
        return false;
    if (!is_alnum(id.front()) || id.back() == '-' || id.back() == ':')
        return false;
    if (id.find("-:") != std::string_view::npos || id.find(":-") != std::string_view::npos)
        return false;
    const auto colons = std::count(id.begin(), id.end(), ':');
    // "core:window:allow-set-title" passes with two colons, while "dialog:a:b" fails.
    return colons <= 1 || id.starts_with("core:");
}

std::optional<IdentifierParts> split_identifier(std::string_view identifier)
{
    if (!check_identifier_form(identifier))
        return std::nullopt;
    // Splitting at the last ':' sends "core:window:allow-set-title" to key "core:window" and name
    // "allow-set-title". Because the form check forbids a ':' at either end, neither part is
    // empty.
    const std::size_t colon = identifier.rfind(':');
    if (colon == std::string_view::npos)
        return IdentifierParts{app_manifest_key, identifier};
    return IdentifierParts{identifier.substr(0, colon), identifier.substr(colon + 1)};
}

std::expected<std::vector<const Permission*>, std::string> resolve_identifier(const ManifestMap& manifests,
                                                                              std::string_view identifier)
{
    std::vector<const Permission*> out;
    // Depth starts at zero, so max_set_depth counts set nesting from the first identifier.
    if (auto r = resolve_into(manifests, identifier, 0, out); !r)
        return std::unexpected(r.error());
    return out;
}

CommandAuthority::CommandAuthority(ManifestMap manifests, ResolvedGrants resolved)
    : m_manifests(std::move(manifests)),
      m_resolved(std::move(resolved))
{}

std::expected<CapabilityGrant, std::string>
CommandAuthority::make_grant(const std::vector<std::string>& permission_identifiers) const
{
    CapabilityGrant grant;
    // Permissions of all identifiers merge into one pair of sets; a command denied by any of them
    // is refused by allows() even when another allows it.
    for (const std::string& identifier : permission_identifiers) {
        auto permissions = resolve_identifier(m_manifests, identifier);
        if (!permissions)
            return std::unexpected(permissions.error());
        for (const Permission* p : *permissions) {
            grant.m_allowed.insert(p->allowed_commands.begin(), p->allowed_commands.end());
            grant.m_denied.insert(p->denied_commands.begin(), p->denied_commands.end());
        }
    }
    return grant;
}

bool CommandAuthority::allowed_without_capability(std::string_view command) const
{
    const std::string key(command);
    // The grant maps are keyed by std::string without a transparent comparator, so the text is
    // copied into a key first. A deny entry overrides an allow entry.
    return !m_resolved.denied_commands.contains(key) && m_resolved.allowed_commands.contains(key);
}

}  // namespace qm::config
