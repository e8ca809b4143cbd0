#include "shell/shortcut.h"

#include "core/debug_log.h"
#include "platform/paths.h"
#include "prefs/prefs.h"

namespace qm {

std::string to_string(ShortcutStatus status)
{
    switch (status) {
    case ShortcutStatus::on: return "on";
    case ShortcutStatus::off: return "off";
    case ShortcutStatus::taken: return "taken";
    }
    return "off";
}

std::string debug_text(ShortcutStatus status)
{
    switch (status) {
    case ShortcutStatus::on: return "On";
    case ShortcutStatus::off: return "Off";
    case ShortcutStatus::taken: return "Taken";
    }
    return "Off";
}

ShortcutStatus register_main_shortcut(Desktop& app)
{
    if (app.is_shortcut_registered(main_shortcut))
        return ShortcutStatus::on;
    // No handler of its own: the general handler serves it.
    if (auto registered = app.register_shortcut(main_shortcut, {}); !registered) {
        write_debug_line("shortcut taken: " + registered.error());
        return ShortcutStatus::taken;
    }
    return ShortcutStatus::on;
}

void on_global_shortcut(std::string_view shortcut, ShortcutState state,
                        const std::function<void()>& toggle_companion_window)
{
    if (state != ShortcutState::pressed)
        return;
    // The stop key belongs to screen sharing, whose own handler ends the session.
    if (shortcut == screen_stop_shortcut)
        return;
    write_debug_line("shortcut");
    if (toggle_companion_window)
        toggle_companion_window();
}

ShortcutStatus desktop_set_shortcut(Desktop& app, Keys& keys, bool on)
{
    ShortcutStatus status = ShortcutStatus::off;
    if (on)
        status = register_main_shortcut(app);
    else
        (void)app.unregister_shortcut(main_shortcut);  // not registered: nothing to drop
    keys.with([&](ShortcutStatus& stored) { stored = status; });
    // The preference keeps the wish, so a combination taken now is tried again at the next start.
    if (auto folder = platform::resolve_app_config_dir())
        (void)prefs::update_prefs(*folder, [&](prefs::Prefs& p) { p.shortcut = on; });
    write_debug_line("shortcut " + debug_text(status));
    return status;
}

}  // namespace qm
