#pragma once
// The permission manifests and the command authority.
//
// Every desktop command has an allow and a deny permission in the program's own manifest
// "__app-acl__"; beside it stand the manifests of the desktop layer's modules and services. A
// capability names permission identifiers; the authority resolves them once into a
// CapabilityGrant, which answers on every page call whether the command may run.
//
// Threads: everything here is built once during start-up and only read afterwards; reading from
// several threads at once needs no lock.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::config {

// The capability that grants a desktop command's allow permission at start-up.
enum class GrantedBy { site, screen_banner };

struct DesktopCommand {
    std::string_view name;
    GrantedBy granted_by;
};

// The 38 desktop commands in ascending byte order of their names.
std::span<const DesktopCommand> desktop_commands();
// The same names alone, in the same order.
std::span<const std::string_view> desktop_command_names();

inline constexpr std::string_view app_manifest_key = "__app-acl__";
inline constexpr std::string_view site_capability = "site";
inline constexpr std::string_view screen_banner_capability = "screen-banner";

// The event permissions of the capability "site", and the desktop layer's commands they allow.
inline constexpr std::string_view event_listen_permission = "core:event:allow-listen";
inline constexpr std::string_view event_unlisten_permission = "core:event:allow-unlisten";
inline constexpr std::string_view listen_command = "listen";
inline constexpr std::string_view unlisten_command = "unlisten";

// "allow-" / "deny-" followed by the command name with every '_' turned into '-'.
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::ordered_json>> allowed_scope;
    std::optional<std::vector<nlohmann::ordered_json>> denied_scope;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<nlohmann::ordered_json> manifest_value;
};

// Manifest key to manifest, ordered byte by byte ("__app-acl__" first).
using ManifestMap = std::map<std::string, PermissionManifest>;

// Adds the pair of permissions every command has: "allow-<name>" allowing `command` and
// "deny-<name>" denying it (see allow_identifier). Returns the allow permission's identifier.
std::string add_command_permissions(PermissionManifest& manifest, std::string_view name, std::string_view command);

// "__app-acl__": the 76 permissions of the desktop commands.
PermissionManifest build_app_manifest();
// The program's manifest and the 18 manifests of the desktop layer's modules and services.
ManifestMap build_manifest_map();

// Whether a text has the form of a permission identifier: 1 to 116 bytes of ASCII letters,
// digits, '-' and ':'; starting with a letter or digit; not ending in '-' or ':'; no '-' beside
// a ':'; at most one ':' unless it begins with "core:".
bool check_identifier_form(std::string_view identifier);

// An identifier's manifest key (the text before its last ':', "__app-acl__" when it has none)
// and its name within that manifest. Nothing when the form check fails.
struct IdentifierParts {
    std::string_view key;
    std::string_view name;
};
std::optional<IdentifierParts> split_identifier(std::string_view identifier);

// The permissions an identifier stands for: one permission, or every permission of a set
// (the name "default" stands for the manifest's default set; a manifest without one yields no
// permissions and no error). The pointers lead into `manifests`. The error names the identifier.
[[nodiscard]] std::expected<std::vector<const Permission*>, std::string>
resolve_identifier(const ManifestMap& manifests, std::string_view identifier);

// The grants resolved when the program was built; this program has none, and its own manifest
// is part of the map, so its commands too are refused unless a grant allows them.
struct ResolvedGrants {
    std::map<std::string, std::vector<std::string>> allowed_commands;
    std::map<std::string, std::vector<std::string>> denied_commands;
    std::map<std::string, nlohmann::ordered_json> command_scopes;
    std::map<std::string, nlohmann::ordered_json> global_scopes;
    bool has_app_manifest = true;
};

// What one capability's permissions let through, resolved once.
class CapabilityGrant {
public:
    // A command some permission denies stays refused, whatever else allows it.
    bool allows(std::string_view command) const { return !m_denied.contains(command) && m_allowed.contains(command); }

private:
    friend class CommandAuthority;
    // Looked up by string_view without making a string: the bridge asks on every call.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using CommandSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
    CommandSet m_allowed;
    CommandSet m_denied;
};

class CommandAuthority {
public:
    CommandAuthority(ManifestMap manifests, ResolvedGrants resolved);

    // Resolves a capability's permission identifiers. Fails, naming the first one, when an
    // identifier has a bad form or does not resolve, so start-up can refuse a broken capability.
    [[nodiscard]] std::expected<CapabilityGrant, std::string>
    make_grant(const std::vector<std::string>& permission_identifiers) const;

    // Whether the compiled-in grants alone let a command through: the program is built without
    // any, so this holds for no command until start-up adds its capabilities.
    bool allowed_without_capability(std::string_view command) const;

    const ManifestMap& manifests() const { return m_manifests; }
    const ResolvedGrants& resolved() const { return m_resolved; }

private:
    ManifestMap m_manifests;
    ResolvedGrants m_resolved;
};

}  // namespace qm::config
