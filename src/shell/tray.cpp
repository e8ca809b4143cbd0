/*
 * Builds the tray icon "main" with its fixed menu and routes its clicks to the given actions.
 * build_tray moves the actions into one shared object that both event handlers capture, so the
 * actions live as long as the desktop keeps either handler. Each handler calls an action only when
 * it is set.
 */
#include "shell/tray.h"

#include <memory>

namespace qm {

std::vector<TrayMenuItem> tray_menu_items()
{
    return {
        {"open", "Open Quillomere", false},
        {"today", "Today", false},
        {"", "", true},
        {"quit", "Quit Quillomere", false},
    };
}

DesktopResult<void> build_tray(Desktop& app, const std::optional<Image>& icon, TrayActions actions)
{
    if (!icon)
        return std::unexpected(std::string("no icon"));
    auto shared = std::make_shared<TrayActions>(std::move(actions));
    TrayOptions options;
    options.id = main_tray_id;
    options.icon = *icon;
    options.tooltip = main_tray_tooltip;
    options.menu = tray_menu_items();
    options.menu_on_left_click = false;
    options.on_icon_event = [shared](const TrayEvent& event) { on_tray_icon_event(event, *shared); };
    options.on_menu_event = [shared](const std::string& id) { on_tray_menu_event(id, *shared); };
    return app.create_tray(std::move(options));
}

void on_tray_icon_event(const TrayEvent& event, const TrayActions& actions)
{
    // The desktop records the icon's place from the event itself; here only the release of a
    // left click counts.
    if (event.kind == TrayEvent::Kind::click && event.button == TrayEvent::Button::left
        && event.state == TrayEvent::ButtonState::up && actions.toggle_companion_window)
        actions.toggle_companion_window();
}

void on_tray_menu_event(std::string_view item_id, const TrayActions& actions)
{
    // An unknown id or an unset action does nothing.
    if (item_id == "open" && actions.show_main_window)
        actions.show_main_window();
    else if (item_id == "today" && actions.toggle_companion_window)
        actions.toggle_companion_window();
    else if (item_id == "quit" && actions.quit)
        actions.quit();
}

}  // namespace qm
