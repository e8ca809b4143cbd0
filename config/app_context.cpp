#include "config/app_context.h"

#include "config/build_settings.h"

namespace qm::config {

namespace {

ServiceSettings build_service_settings()
{
    ServiceSettings services;
    nlohmann::ordered_json deep_link;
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

}  // namespace

std::expected<AppContext, std::string> build_app_context(const PageAssets& assets,
                                                         std::span<const EmbeddedIcon> icon_group,
                                                         int icon_width_metric, int icon_height_metric)
{
    AppSettings settings = build_app_settings();
    AssetProvider provider(assets);
    // A missing or unreadable icon is no failure: the record simply has none.
    std::optional<IconImage> icon = load_icon(icon_group, icon_width_metric, icon_height_metric);

    auto version = parse_semantic_version(std::string(app_version_text));
    if (!version)
        return std::unexpected("the version " + std::string(app_version_text) + " is not a semantic version: " +
                               version.error());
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
    return context.settings.version ? std::string_view(*context.settings.version) : app_version_text;
}

std::string_view app_identifier(const AppContext& context)
{
    return context.settings.identifier;
}

std::vector<std::string> deep_link_schemes(const AppContext& context)
{
    std::vector<std::string> schemes;
    const auto entry = context.settings.plugins.find("deep-link");
    if (entry == context.settings.plugins.end())
        return schemes;
    const nlohmann::ordered_json* list = &entry->second;
    for (const char* key : {"desktop", "schemes"}) {
        if (!list->is_object() || !list->contains(key))
            return schemes;
        list = &(*list)[key];
    }
    if (!list->is_array())
        return schemes;
    for (const auto& scheme : *list) {
        if (scheme.is_string())
            schemes.push_back(scheme.get<std::string>());
    }
    return schemes;
}

std::string page_policy_for(const AppContext& context, std::string_view page_key)
{
    const CspMap csp = context.settings.app.csp.value_or(CspMap{});
    return render_page_policy(csp, context.assets.policy_hashes_for(page_key));
}

std::optional<UpdaterSettings> updater_settings(const AppContext& context)
{
    const auto entry = context.settings.plugins.find("updater");
    if (entry == context.settings.plugins.end())
        return std::nullopt;
    const nlohmann::ordered_json& u = entry->second;
    if (!u.is_object() || !u.contains("pubkey") || !u["pubkey"].is_string() ||
        !u.contains("requireSignedVersion") || !u["requireSignedVersion"].is_boolean())
        return std::nullopt;
    UpdaterSettings out{u["pubkey"].get<std::string>(), u["requireSignedVersion"].get<bool>(), ""};
    if (u.contains("windows") && u["windows"].is_object() && u["windows"].contains("installMode") &&
        u["windows"]["installMode"].is_string())
        out.install_mode = u["windows"]["installMode"].get<std::string>();
    return out;
}

}  // namespace qm::config
