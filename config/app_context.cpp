/*
 * Assembles the read-only AppContext from compiled-in constants and reads typed values back out of
 * it. build_app_settings fills the settings record and holds each platform service's settings as
 * ordered JSON from build_service_settings. build_app_context adds the parsed package version, the
 * window icon, the command authority and an asset provider over the caller's table. The readers
 * below look values up by JSON pointer through service_value, so a missing or misshapen setting
 * gives an empty or absent result instead of an exception.
 */
#include "config/app_context.h"

#include "config/build_settings.h"

namespace qm::config {

namespace {

ServiceSettings build_service_settings()
{
    ServiceSettings services;
    nlohmann::ordered_json deep_link;
    // The scheme list is an array even with one entry, which is the shape deep_link_schemes
    // requires; a bare string here would read back as no schemes.
    deep_link["desktop"]["schemes"] = nlohmann::ordered_json::array({std::string(deep_link_scheme)});
    services.emplace("deep-link", std::move(deep_link));

    // No "endpoints": the shell sets the updater's one endpoint from the web application's address.
    nlohmann::ordered_json updater;
    updater["pubkey"] = std::string(build::updater_pubkey_base64);
    updater["requireSignedVersion"] = true;
    updater["windows"]["installMode"] = "passive";
    services.emplace("updater", std::move(updater));
    return services;
}

AppSettings build_app_settings()
{
    AppSettings settings;
    settings.product_name = std::string(product_name);
    settings.version = std::string(app_version_text);
    settings.identifier = std::string(build::app_identifier);
    settings.app.csp = build_csp();
    settings.build.frontend_dist = "../screen";
    settings.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};
    settings.plugins = build_service_settings();
    return settings;
}

// The value at `pointer` inside one service's settings; nothing when the service or the value is
// missing (a pointer that runs into a value of another shape finds nothing and throws nothing).
const nlohmann::ordered_json* service_value(const AppContext& context, std::string_view service, const char* pointer)
{
    const auto entry = context.settings.plugins.find(std::string(service));
    if (entry == context.settings.plugins.end())
        return nullptr;
    const nlohmann::ordered_json::json_pointer at(pointer);
    if (!entry->second.contains(at))
        return nullptr;
    return &entry->second.at(at);
}

}  // namespace

std::expected<AppContext, std::string> build_app_context(const PageAssets& assets,
                                                         std::span<const EmbeddedIcon> icon_group,
                                                         int icon_width_metric, int icon_height_metric)
{
    AppSettings settings = build_app_settings();
    // The provider keeps a copy of the PageAssets words, whose pointers refer to the caller's
    // table, so that table must outlive the returned context.
    AssetProvider provider(assets);
    // A missing or unreadable icon is no failure: the record simply has none.
    std::optional<IconImage> icon = load_icon(icon_group, icon_width_metric, icon_height_metric);

    // This is the only error result; the settings and icon steps above have no failure path.
    auto version = parse_semantic_version(std::string(app_version_text));
    if (!version)
        return std::unexpected("the version " + std::string(app_version_text)
                               + " is not a semantic version: " + version.error());
    PackageIdentity package{std::string(product_name), std::move(*version), "", package_description, package_name};

    CommandAuthority authority(build_manifest_map(), ResolvedGrants{});
    return AppContext(std::move(settings), std::move(package), std::move(icon), std::move(authority), provider);
}

std::expected<AppContext, std::string> build_app_context(const PageAssets& assets)
{
    return build_app_context(assets, embedded_icon_group(), system_large_icon_metric, system_large_icon_metric);
}

std::string_view app_version(const AppContext& context)
{
    // build_app_settings always sets the version, so the compiled-in text is reached only for a
    // record whose version was cleared afterwards.
    return context.settings.version ? std::string_view(*context.settings.version) : app_version_text;
}

std::string_view app_identifier(const AppContext& context)
{
    return context.settings.identifier;
}

std::vector<std::string> deep_link_schemes(const AppContext& context)
{
    std::vector<std::string> schemes;
    const nlohmann::ordered_json* list = service_value(context, "deep-link", "/desktop/schemes");
    // A missing entry or a non-array gives an empty list; non-string elements are skipped, not
    // reported.
    if (!list || !list->is_array())
        return schemes;
    for (const auto& scheme : *list) {
        if (scheme.is_string())
            schemes.push_back(scheme.get<std::string>());
    }
    return schemes;
}

std::string page_policy_for(const AppContext& context, std::string_view page_key)
{
    // An absent policy becomes an empty map, and render_page_policy then still creates script-src
    // or style-src when the page has hashes of that kind: one script hash h gives "script-src
    // 'self' h".
    const CspMap csp = context.settings.app.csp.value_or(CspMap{});
    return render_page_policy(csp, context.assets.policy_hashes_for(page_key));
}

std::optional<UpdaterSettings> updater_settings(const AppContext& context)
{
    const nlohmann::ordered_json* pubkey = service_value(context, "updater", "/pubkey");
    const nlohmann::ordered_json* require = service_value(context, "updater", "/requireSignedVersion");
    if (!pubkey || !pubkey->is_string() || !require || !require->is_boolean())
        return std::nullopt;
    UpdaterSettings out{pubkey->get<std::string>(), require->get<bool>(), ""};
    // The install mode is optional: without a string there it stays empty, while the key and the
    // flag still make a result.
    if (const auto* mode = service_value(context, "updater", "/windows/installMode"); mode && mode->is_string())
        out.install_mode = mode->get<std::string>();
    return out;
}

}  // namespace qm::config
