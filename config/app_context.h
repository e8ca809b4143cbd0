#pragma once
// The compiled-in configuration: one record, the AppContext, that start-up builds once on its
// configuration thread and then moves into the desktop layer, which only reads it.
//
// Threads: build_app_context runs once, on the thread start-up makes for it. The finished record
// is never written again, so any thread may read it without a lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/assets.h"
#include "config/csp.h"
#include "config/icon.h"
#include "config/manifest.h"
#include "config/semver.h"

namespace qm::config {

inline constexpr std::string_view product_name = "Quillomere";
inline constexpr std::string_view app_version_text = "0.3.0";
inline constexpr std::string_view package_name = "quillomere-desktop";
inline constexpr std::string_view package_description =
    "Quillomere for the computer: the website in its own window, and the companion in the menu bar or tray";
inline constexpr std::string_view deep_link_scheme = "quillomere-desktop";

// Platform service name to that service's settings, as JSON whose members keep their order.
using ServiceSettings = std::unordered_map<std::string, nlohmann::ordered_json>;

struct AppGroup {
    std::optional<CspMap> csp;
    bool freeze_prototype = false;
    // Every window and the tray icon are made by code; the settings declare none.
    std::vector<nlohmann::ordered_json> windows;
    std::optional<nlohmann::ordered_json> tray_icon;
};

struct BundleGroup {
    std::vector<std::string> icons;
};

struct BuildGroup {
    std::string frontend_dist;
    std::optional<std::string> dev_url;
};

struct AppSettings {
    AppGroup app;
    BundleGroup bundle;
    std::string identifier;
    BuildGroup build;
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    ServiceSettings plugins;
};

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// The record the desktop layer is built from. Move-only: it is handed over whole.
struct AppContext {
    AppSettings settings;
    PackageIdentity package;
    std::optional<std::vector<std::uint8_t>> byte_buffer;
    std::optional<IconImage> default_window_icon;
    std::optional<IconImage> second_image;
    CommandAuthority authority;
    AssetProvider assets;

    AppContext(AppSettings s, PackageIdentity p, std::optional<IconImage> icon, CommandAuthority a,
               AssetProvider provider)
        : settings(std::move(s)),
          package(std::move(p)),
          default_window_icon(std::move(icon)),
          authority(std::move(a)),
          assets(provider)
    {}
    AppContext(AppContext&&) = default;
    AppContext& operator=(AppContext&&) = default;
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;
};

// Builds the whole record from compiled-in values, the given asset table and the window icon
// group read at the large-icon size. The error (a version text that does not parse, which the
// compiled-in "0.3.0" never is) is for start-up to report before it exits with code 101.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context(const PageAssets& assets);

// The same with the icon group and the large-icon metrics given, for start-up on another system
// and for tests.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context(const PageAssets& assets,
                                                                       std::span<const EmbeddedIcon> icon_group,
                                                                       int icon_width_metric, int icon_height_metric);

// The settings in the shapes the shell and its services read them.
std::string_view app_version(const AppContext& context);
std::string_view app_identifier(const AppContext& context);
// The schemes of the "deep-link" service's desktop entry.
std::vector<std::string> deep_link_schemes(const AppContext& context);

// The security policy to serve with the embedded page at `page_key` (e.g. "/index.html"): the
// configured policy with the page's hashes added, rendered as a header value.
std::string page_policy_for(const AppContext& context, std::string_view page_key);

struct UpdaterSettings {
    std::string pubkey;  // the minisign public key text, Base64
    bool require_signed_version;  // a signature must name the version it was signed for
    std::string install_mode;  // the Windows installer mode, "passive"
};
// Nothing when the "updater" entry is missing or not of that shape.
std::optional<UpdaterSettings> updater_settings(const AppContext& context);

}  // namespace qm::config
