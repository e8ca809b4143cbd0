#pragma once
// The main window ("main": the whole web application) and the companion window ("menubar": the
// "/menubar" page beside the tray icon): creating, showing, toggling and placing them, and keeping
// both on the web application's origin.
//
// Threads: everything here runs on the main thread. The handlers installed on the windows keep
// references to the Desktop and the ManagedStates, which live until the program ends.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop.h"

namespace qm {

struct ManagedStates;

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view companion_window_label = "menubar";
inline constexpr std::string_view companion_path = "/menubar";

// The window "main", created with its handlers when it does not exist (visible as asked; an
// existing window is left as it is). A new window runs `after_first_load`, when given, once: when
// its first page load has ended, whether the page loaded or failed.
DesktopResult<void> ensure_main_window(Desktop& app, bool visible, std::function<void()> after_first_load = {});
// The window "menubar", created hidden with its handlers when it does not exist.
DesktopResult<void> ensure_companion_window(Desktop& app, ManagedStates& states);

// Brings up the main window (created when missing), at the URL when one is given: navigates,
// unminimizes, shows and focuses it; each failure is ignored.
void show_main_window(Desktop& app, const std::optional<std::string>& url = std::nullopt);

// Hides the companion when it is visible; otherwise shows, places and focuses it, except within
// 500 ms of its losing focus (a click on the tray icon first takes the focus away, and must close
// the companion rather than reopen it).
void toggle_companion_window(Desktop& app, ManagedStates& states);

// Places the companion beside the tray icon, kept inside its monitor; while the icon's place is
// unknown, at the bottom-right corner of the monitor.
void position_companion_window(Desktop& app);

// True when a window may load the target: the web application's origin. Links with the schemes
// http, https, mailto and tel go to the system's handler instead; everything else is refused.
bool allow_navigation(Desktop& app, std::string_view target);
bool on_main_navigation(Desktop& app, std::string_view target);
// In the companion, a page of the origin other than "/menubar" opens in the main window.
bool on_companion_navigation(Desktop& app, std::string_view target);
// No web-view window is ever made for a page's request; outside links go to the system.
void on_new_window(Desktop& app, std::string_view target);
// The debug line of a page load: "page <path> <names of the query's parameters>"; values are
// never written. Nothing for a URL that does not parse.
std::optional<std::string> page_load_line(std::string_view url);
void on_page_load(PageLoadEvent event, std::string_view url);
// Closing the main window only hides it.
CloseAction on_main_window_event(Desktop& app, WindowEvent event);
// The companion hides when it loses focus, noting the moment when it was visible.
CloseAction on_companion_window_event(Desktop& app, ManagedStates& states, WindowEvent event);

}  // namespace qm
