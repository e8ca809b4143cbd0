#pragma once
// The tray icon "main" and its menu (open, today, separator, quit), and what clicks on them do:
// a left click toggles the companion window, "open" shows the main window, "today" toggles the
// companion, "quit" ends the program with exit code 0.
//
// Threads: main thread only. `Items` is written once by set-up and only read afterwards.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop.h"

namespace qm {

inline constexpr std::string_view main_tray_id = "main";
inline constexpr std::string_view main_tray_tooltip = "Quillomere";

// The managed state of the tray menu's three items, by id: "open", "today" and "quit".
// The desktop keeps the items themselves; their ids never change.
struct Items {
    std::array<std::string, 3> ids{"open", "today", "quit"};
};

// What the tray's clicks and menu items call.
struct TrayActions {
    std::function<void()> show_main_window;
    std::function<void()> toggle_companion_window;
    std::function<void()> quit;
};

// The menu as set-up builds it: open, today, separator, quit, with their first labels.
std::vector<TrayMenuItem> tray_menu_items();

// Creates the tray icon "main" with the window icon, the tooltip "Quillomere" and the menu,
// opened on a right click only. Fails with "no icon" when there is no icon, else with the
// desktop's failure.
DesktopResult<void> build_tray(Desktop& app, const std::optional<Image>& icon, TrayActions actions);

void on_tray_icon_event(const TrayEvent& event, const TrayActions& actions);
void on_tray_menu_event(std::string_view item_id, const TrayActions& actions);

}  // namespace qm
