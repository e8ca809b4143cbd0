// The permission manifests that the desktop layer's modules and services bring for their own
// commands, and the assembly of the whole manifest map.
//
// Each command of a module has an allow and a deny permission, named like the program's own;
// the command itself carries the module's name ("window_set_title") so that no two modules
// share a command name. The event module's commands are the bare "listen", "unlisten", "emit"
// and "emit_to" that the page bridge checks.
#include "config/manifest.h"

#include <initializer_list>

namespace qm::config {

namespace {

// Each command yields a pair whose identifiers use the bare name and whose command carries the
// prefix: "set_title" in core:window gives "core:window:allow-set-title", allowing
// "window_set_title".
struct PlatformTable {
    std::string_view key;
    std::string_view command_prefix;
    // The order matters because default_count takes the first allow identifiers in this order.
    std::initializer_list<std::string_view> commands;
    // How many allow permissions, in the order above, make up the default set.
    std::size_t default_count;
};

// Where a module's "default" set names other manifests' default sets instead of permissions.
struct UmbrellaTable {
    // Its manifest has a default set but no permissions of its own.
    std::string_view key;
    std::initializer_list<std::string_view> default_members;
};

// With counts below the command count, only a leading part is in the default set: core:webview's
// default holds allow-get-all, allow-create, allow-create-window and allow-position, deep-link's
// holds only allow-get-current, and global-shortcut's is empty. Keys with ':' still split
// correctly because split_identifier splits at the last one.
const PlatformTable platform_tables[] = {
    {"autostart", "autostart_", {"enable", "disable", "is_enabled"}, 3},
    {"core:app",
     "app_",
     {"version", "name", "identifier", "show", "hide", "exit", "restart", "default_window_icon", "set_theme",
      "fetch_data_store_identifiers", "remove_data_store", "set_dock_visibility", "bundle_type", "register_listener",
      "remove_listener", "runtime_version"},
     8},
    {"core:event", "", {"listen", "unlisten", "emit", "emit_to"}, 4},
    {"core:image", "image_", {"new", "from_bytes", "from_path", "rgba", "size"}, 5},
    {"core:menu",
     "menu_",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu",
      "set_as_help_menu",
      "is_checked",
      "set_checked",
      "set_icon"},
     22},
    {"core:path",
     "path_",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
     8},
    {"core:resources", "resources_", {"close"}, 1},
    {"core:tray",
     "tray_",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "geometry"},
     12},
    {"core:webview",
     "webview_",
     {"get_all", "create", "create_window", "position", "size", "print", "reparent", "set_focus", "set_auto_resize",
      "set_size", "set_position", "set_zoom", "hide", "show", "clear_browsing_data", "set_background_color",
      "toggle_devtools", "close"},
     4},
    {"core:window",
     "window_",
     {"get_all",
      "scale_factor",
      "inner_position",
      "outer_position",
      "inner_size",
      "outer_size",
      "is_fullscreen",
      "is_minimized",
      "is_maximized",
      "is_focused",
      "is_decorated",
      "is_resizable",
      "is_maximizable",
      "is_minimizable",
      "is_closable",
      "is_visible",
      "is_enabled",
      "is_always_on_top",
      "title",
      "current_monitor",
      "primary_monitor",
      "monitor_from_point",
      "available_monitors",
      "cursor_position",
      "theme",
      "create",
      "center",
      "request_user_attention",
      "set_resizable",
      "set_maximizable",
      "set_minimizable",
      "set_closable",
      "set_title",
      "maximize",
      "unmaximize",
      "minimize",
      "unminimize",
      "show",
      "hide",
      "close",
      "destroy",
      "set_decorations",
      "set_shadow",
      "set_effects",
      "set_always_on_top",
      "set_always_on_bottom",
      "set_content_protected",
      "set_size",
      "set_min_size",
      "set_max_size",
      "set_size_constraints",
      "set_position",
      "set_fullscreen",
      "set_simple_fullscreen",
      "set_focus",
      "set_focusable",
      "set_icon",
      "set_skip_taskbar",
      "set_cursor_grab",
      "set_cursor_visible",
      "set_cursor_icon",
      "set_cursor_position",
      "set_ignore_cursor_events",
      "start_dragging",
      "start_resize_dragging",
      "set_progress_bar",
      "set_badge_count",
      "set_badge_label",
      "set_overlay_icon",
      "set_visible_on_all_workspaces",
      "set_title_bar_style",
      "set_theme",
      "toggle_maximize",
      "set_background_color",
      "set_enabled",
      "activate",
      "set_traffic_light_position",
      "is_bottom_most",
      "set_bottom_most"},
     28},
    {"deep-link", "deep_link_", {"get_current", "register", "unregister", "is_registered"}, 1},
    {"dialog", "dialog_", {"open", "save", "message", "ask", "confirm"}, 3},
    {"global-shortcut",
     "global_shortcut_",
     {"register", "register_all", "unregister", "unregister_all", "is_registered"},
     0},
    {"notification",
     "notification_",
     {"notify", "request_permission", "is_permission_granted", "register_action_types", "register_listener", "cancel",
      "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch", "list_channels",
      "delete_channel", "create_channel", "permission_state", "cancel_all"},
     17},
    {"opener", "opener_", {"open_url", "open_path", "reveal_item_in_dir"}, 3},
    {"positioner", "positioner_", {"move_window", "move_window_constrained", "set_tray_icon_state"}, 3},
    {"updater", "updater_", {"check", "download", "install", "download_and_install"}, 4},
};

// Each member has a ':', so resolve_set uses it as it stands. "core:default" thus resolves through
// each module's default set, one nesting level deeper, well inside max_set_depth.
const UmbrellaTable core_table{"core",
                               {"core:app:default", "core:event:default", "core:image:default", "core:menu:default",
                                "core:path:default", "core:resources:default", "core:tray:default",
                                "core:webview:default", "core:window:default"}};

PermissionSet default_set(std::vector<std::string> members)
{
    // Every default set carries the identifier "default" and an empty description, whichever
    // manifest holds it.
    return {"default", "", std::move(members)};
}

PermissionManifest build_platform_manifest(const PlatformTable& table)
{
    PermissionManifest manifest;
    std::vector<std::string> defaults;
    for (std::string_view name : table.commands) {
        std::string allow =
            add_command_permissions(manifest, name, std::string(table.command_prefix) + std::string(name));
        // A default_count above the number of commands takes them all and raises no error.
        if (defaults.size() < table.default_count)
            defaults.push_back(std::move(allow));
    }
    // Set even when empty, so "<key>:default" then resolves to no permissions rather than failing.
    manifest.default_set = default_set(std::move(defaults));
    return manifest;
}

// The opener's links go to the system's handlers only for these schemes; the scope rides on an
// allow permission of its own, outside the command pairs.
void add_opener_scope(PermissionManifest& opener)
{
    // Added after build_platform_manifest, so it is outside the opener's default set and must be
    // named as "opener:allow-default-urls". No opener command is named default_urls, so the pair
    // identifiers do not collide with it and the manifest holds seven permissions.
    Permission urls;
    urls.identifier = "allow-default-urls";
    // The permission allows no commands; it carries only these URL scopes.
    urls.allowed_scope = std::vector<nlohmann::ordered_json>{
        {{"url", "http://*"}}, {{"url", "https://*"}}, {{"url", "mailto:*"}}, {{"url", "tel:*"}}};
    opener.permissions.insert_or_assign(urls.identifier, std::move(urls));
}

}  // namespace

ManifestMap build_manifest_map()
{
    // In byte order '_' sorts before every lowercase letter, which is why "__app-acl__" comes
    // first among these keys.
    ManifestMap map;
    map.insert_or_assign(std::string(app_manifest_key), build_app_manifest());

    PermissionManifest core;
    // This manifest has no permissions, only the umbrella default set.
    core.default_set = default_set({core_table.default_members.begin(), core_table.default_members.end()});
    map.insert_or_assign(std::string(core_table.key), std::move(core));

    // Seventeen tables plus "core" give the 18 manifests beside the program's own; a repeated key
    // would silently replace the earlier manifest.
    for (const PlatformTable& table : platform_tables) {
        PermissionManifest manifest = build_platform_manifest(table);
        // Matched by key, so the scope lands only in the opener's manifest.
        if (table.key == "opener")
            add_opener_scope(manifest);
        map.insert_or_assign(std::string(table.key), std::move(manifest));
    }
    return map;
}

}  // namespace qm::config
