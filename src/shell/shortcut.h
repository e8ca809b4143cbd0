#pragma once
// The main shortcut, Alt+Space, which toggles the companion window from anywhere; its status
// (`Keys`), the general shortcut handler, and the command `desktop_set_shortcut`.
//
// Threads: main thread, apart from `Keys`, which `desktop_info` reads under its lock (taken
// before the update status lock, never after it).
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/guarded.h"
#include "desktop/desktop.h"

namespace qm {

inline constexpr std::string_view main_shortcut = "Alt+Space";
// Screen sharing's stop key: registered with a handler of its own while a session runs; the
// general handler leaves it alone.
inline constexpr std::string_view screen_stop_shortcut = "Ctrl+Alt+Shift+S";

enum class ShortcutStatus { on, off, taken };

// "on", "off", "taken": the form pages see.
std::string to_string(ShortcutStatus status);
// "On", "Off", "Taken": the form of the debug lines.
std::string debug_text(ShortcutStatus status);

// The managed state: the status of the main shortcut.
using Keys = Guarded<ShortcutStatus>;

// Registers Alt+Space for the general handler unless it is registered already: On, or Taken
// (with the debug line "shortcut taken: <why>") when another program holds it.
ShortcutStatus register_main_shortcut(Desktop& app);

// The general handler: a press of any registered shortcut but the stop key toggles the
// companion window (with the debug line "shortcut"); releases do nothing.
void on_global_shortcut(std::string_view shortcut, ShortcutState state,
                        const std::function<void()>& toggle_companion_window);

// Registers or drops Alt+Space, stores the status in `Keys`, keeps the wish in the preferences
// ("shortcut": on, whatever the status) and answers the status.
ShortcutStatus desktop_set_shortcut(Desktop& app, Keys& keys, bool on);

}  // namespace qm
