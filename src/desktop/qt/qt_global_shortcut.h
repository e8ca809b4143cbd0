#pragma once
// System-wide key combinations on X11: passive key grabs on the root window of Qt's own X
// connection, whose key events a native event filter picks out before Qt sees them.
//
// Main thread only. One object serves the whole program: a general handler sees every press and
// release of every registered combination; a combination registered with a handler of its own
// also reaches that handler (after the general one). Handlers run from the event loop, never from
// inside the filter, so they may show windows or register other combinations.
#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop.h"

namespace qm::desktop {

// A key combination: modifiers plus one key, written the way users read it ("Alt+Space").
struct KeyCombo {
    enum Modifier : unsigned { shift = 1, control = 2, alt = 4, super = 8 };
    unsigned modifiers = 0;
    std::string key;  // "Space" or one ASCII letter or digit, e.g. "S"

    friend auto operator<=>(const KeyCombo&, const KeyCombo&) = default;
};

// "Ctrl+Alt+Shift+S"
std::string to_string(const KeyCombo& combo);
// Reads "Alt+Space", "Ctrl+Alt+Shift+S" (modifiers Ctrl/Control, Alt, Shift, Super/Meta in any
// order, case-insensitive; the key last). Nothing for anything else.
std::optional<KeyCombo> parse_key_combo(std::string_view text);

class QtGlobalShortcuts : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Handlers get the combination as it was registered ("Alt+Space").
    using Handler = ShortcutHandler;

    // Installs the native event filter on the running application; needs a QGuiApplication.
    explicit QtGlobalShortcuts(QObject* parent = nullptr);
    ~QtGlobalShortcuts() override;

    // The handler that sees every registered combination.
    void set_general_handler(Handler handler);

    // Grabs the combination for this program. Fails with a text when another client holds it
    // ("taken"), when the key is unknown, or when the display is not X11.
    DesktopResult<void> register_shortcut(std::string_view shortcut, Handler own = {});
    // Drops the grab; fails when the combination was not registered here.
    DesktopResult<void> unregister_shortcut(std::string_view shortcut);
    bool is_registered(std::string_view shortcut) const;

    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

private:
    struct Grab {
        std::string text;  // as registered
        std::uint8_t keycode = 0;
        std::uint16_t mask = 0;
        Handler own;
        bool down = false;  // a press seen without its release: later presses are key repeats
    };
    void deliver(const KeyCombo& combo, ShortcutState state);

    Handler m_general;
    std::map<KeyCombo, Grab> m_grabs;
};

}  // namespace qm::desktop
