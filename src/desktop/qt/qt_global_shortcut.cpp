/*
 * Turns text such as "Alt+Space" into a KeyCombo, resolves its key to an X keycode, and holds it
 * with passive grabs on the root window of Qt's X connection, one grab for each mix of Caps Lock
 * and Num Lock. QtGlobalShortcuts keeps one Grab per combination in m_grabs, keyed by the parsed
 * combo, so spellings that differ only in case or modifier order count as one. Its native event
 * filter matches key presses and releases against those grabs and folds key repeats into one
 * press. It then queues deliver(), which runs the general handler and then the combination's own.
 */
#include "desktop/qt/qt_global_shortcut.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace qm::desktop {

namespace {

// Lock (Caps Lock) and Mod2 (Num Lock on every common layout) must not stop a combination from
// matching, so each combination is grabbed once for every mix of the two.
constexpr std::uint16_t ignored_masks = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
// Every grab and ungrab loops over these four masks, so one combination costs four grabs on the
// server.
constexpr std::array<std::uint16_t, 4> ignored_variants = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                           XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr std::uint8_t bad_access_code = 10;

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using XcbReply = std::unique_ptr<T, Free>;

xcb_connection_t* x11_connection()
{
    // Null when there is no QGuiApplication or its platform is not X11; register_shortcut reports
    // that as an error, while the destructor and unregister_shortcut skip the server calls.
    auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return app ? app->connection() : nullptr;
}

xcb_window_t root_window(xcb_connection_t* c)
{
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

std::uint16_t modifier_mask(unsigned modifiers)
{
    std::uint16_t mask = 0;
    if (modifiers & KeyCombo::shift)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & KeyCombo::control)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & KeyCombo::alt)
        mask |= XCB_MOD_MASK_1;
    if (modifiers & KeyCombo::super)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

// The keysym of a key name: "Space", or one letter or digit (letters by their lower-case keysym,
// which is the first keysym of a letter key on every layout).
std::optional<std::uint32_t> keysym_of(const std::string& key)
{
    // Key names arrive as parse_key_combo stores them, "Space" or one upper-case character, so "S"
    // becomes the keysym of 's' and a digit stays as it is.
    if (key == "Space")
        return 0x20;
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
        return static_cast<std::uint32_t>(std::tolower(static_cast<unsigned char>(key[0])));
    return std::nullopt;
}

std::optional<std::uint8_t> keycode_of(xcb_connection_t* c, std::uint32_t keysym)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    if (!reply)
        return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int per = reply->keysyms_per_keycode;
    // Scans every column of every keycode and takes the lowest keycode that carries the keysym in
    // any column.
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < per; ++j)
            if (syms[i * per + j] == keysym)
                return static_cast<std::uint8_t>(setup->min_keycode + i);
    return std::nullopt;
}

void ungrab(xcb_connection_t* c, std::uint8_t keycode, std::uint16_t mask)
{
    // Drops all four lock variants, then flushes so the requests go out at once rather than
    // whenever the connection is next flushed.
    for (std::uint16_t extra : ignored_variants)
        xcb_ungrab_key(c, keycode, root_window(c), mask | extra);
    xcb_flush(c);
}

}  // namespace

std::optional<KeyCombo> parse_key_combo(std::string_view text)
{
    KeyCombo combo;
    // Every '+'-separated part but the last must be a modifier, and the last is the key; "Alt+"
    // and "" run out of text with no key and give nullopt, and a repeated modifier such as
    // "Alt+Alt+S" reads as "Alt+S".
    while (!text.empty()) {
        const auto plus = text.find('+');
        std::string part(text.substr(0, plus));
        text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
        std::string lower;
        for (char ch : part)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (plus == std::string_view::npos) {
            if (lower == "space")
                combo.key = "Space";
            else if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0])))
                combo.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(part[0]))));
            else
                return std::nullopt;
            return combo;
        }
        if (lower == "ctrl" || lower == "control")
            combo.modifiers |= KeyCombo::control;
        else if (lower == "alt")
            combo.modifiers |= KeyCombo::alt;
        else if (lower == "shift")
            combo.modifiers |= KeyCombo::shift;
        else if (lower == "super" || lower == "meta")
            combo.modifiers |= KeyCombo::super;
        else
            return std::nullopt;
    }
    return std::nullopt;
}

std::string to_string(const KeyCombo& combo)
{
    std::string text;
    if (combo.modifiers & KeyCombo::control)
        text += "Ctrl+";
    if (combo.modifiers & KeyCombo::alt)
        text += "Alt+";
    if (combo.modifiers & KeyCombo::shift)
        text += "Shift+";
    if (combo.modifiers & KeyCombo::super)
        text += "Super+";
    return text + combo.key;
}

// Dereferences the application instance, so one must exist before construction.
QtGlobalShortcuts::QtGlobalShortcuts(QObject* parent) : QObject(parent)
{
    QCoreApplication::instance()->installNativeEventFilter(this);
}

QtGlobalShortcuts::~QtGlobalShortcuts()
{
    if (auto* app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
    // The filter is removed first; grabs are released only while Qt's X connection is still
    // reachable.
    if (xcb_connection_t* c = x11_connection())
        for (const auto& [combo, grab] : m_grabs)
            ungrab(c, grab.keycode, grab.mask);
}

void QtGlobalShortcuts::set_general_handler(Handler handler)
{
    m_general = std::move(handler);
}

DesktopResult<void> QtGlobalShortcuts::register_shortcut(std::string_view shortcut, Handler own)
{
    const auto parsed = parse_key_combo(shortcut);
    if (!parsed)
        return std::unexpected("unknown key combination " + std::string(shortcut));
    const KeyCombo& combo = *parsed;
    // Duplicates are found by the parsed combo, so "alt+space" after "Alt+Space" is refused.
    if (m_grabs.contains(combo))
        return std::unexpected(to_string(combo) + " is registered already");
    xcb_connection_t* c = x11_connection();
    if (!c)
        return std::unexpected(std::string("global shortcuts need an X11 display"));
    const auto keysym = keysym_of(combo.key);
    if (!keysym)
        return std::unexpected("unknown key " + combo.key);
    const auto keycode = keycode_of(c, *keysym);
    if (!keycode)
        return std::unexpected("no key on this keyboard gives " + combo.key);

    const std::uint16_t mask = modifier_mask(combo.modifiers);
    // Checked requests hand their errors back here instead of to Qt's event queue; a grab that
    // another client holds fails with BadAccess. The events are reported on the root window even
    // while one of our own windows has the focus (owner_events off): otherwise they would go to
    // that window as ordinary key presses and the combination would do nothing there.
    std::array<xcb_void_cookie_t, ignored_variants.size()> cookies{};
    // All four requests are sent before any is checked, and every cookie is then checked so each
    // error reply is collected and freed.
    for (std::size_t i = 0; i < ignored_variants.size(); ++i)
        cookies[i] = xcb_grab_key_checked(c, 0, root_window(c), mask | ignored_variants[i], *keycode,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::optional<std::uint8_t> error_code;
    for (auto cookie : cookies) {
        XcbReply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
        if (error && !error_code)
            error_code = error->error_code;
    }
    if (error_code) {
        // Some of the four variants may have succeeded; releasing all of them leaves no grab
        // behind a failed registration.
        ungrab(c, *keycode, mask);
        if (*error_code == bad_access_code)
            return std::unexpected(to_string(combo) + " is held by another program");
        return std::unexpected("the X server refused " + to_string(combo) + " (error " + std::to_string(*error_code)
                               + ")");
    }
    // The text is stored as given, and handlers receive this spelling, not to_string(combo).
    m_grabs.emplace(combo, Grab{std::string(shortcut), *keycode, mask, std::move(own), false});
    return {};
}

DesktopResult<void> QtGlobalShortcuts::unregister_shortcut(std::string_view shortcut)
{
    const auto combo = parse_key_combo(shortcut);
    auto it = combo ? m_grabs.find(*combo) : m_grabs.end();
    if (it == m_grabs.end())
        return std::unexpected(std::string(shortcut) + " is not registered");
    if (xcb_connection_t* c = x11_connection())
        ungrab(c, it->second.keycode, it->second.mask);
    m_grabs.erase(it);
    return {};
}

bool QtGlobalShortcuts::is_registered(std::string_view shortcut) const
{
    const auto combo = parse_key_combo(shortcut);
    return combo && m_grabs.contains(*combo);
}

bool QtGlobalShortcuts::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*)
{
    // Cheap exit for events of other platforms and while nothing is grabbed; returning false lets
    // Qt handle the event as usual.
    if (event_type != "xcb_generic_event_t" || m_grabs.empty())
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The high bit marks events that another client sent with SendEvent; clearing it lets those
    // count as key events too.
    const std::uint8_t type = event->response_type & ~0x80;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    // Press and release events share one layout.
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    // Keeps only Shift, Control, Mod1 and Mod4, so Lock, Mod2 and any other state bits never stop
    // a match with Grab::mask.
    const std::uint16_t mask =
        key->state & ~ignored_masks & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
    const ShortcutState state = type == XCB_KEY_PRESS ? ShortcutState::pressed : ShortcutState::released;
    for (auto& [combo, grab] : m_grabs) {
        // Our grabs report on the root window; an event for any other window is ordinary input for
        // Qt.
        if (grab.keycode != key->detail || key->event != key->root)
            continue;
        // A release ends the hold whatever modifiers are still down (Alt may go up first).
        const bool matches = state == ShortcutState::pressed ? grab.mask == mask : grab.down;
        if (!matches)
            continue;
        // The server repeats presses while the key is held; one hold is one press.
        if (state == ShortcutState::pressed && grab.down)
            return true;
        // Returning true consumes the event, and the handlers are queued rather than called, so
        // they may change m_grabs, which this loop is walking.
        grab.down = state == ShortcutState::pressed;
        QMetaObject::invokeMethod(
            this, [this, combo, state] { deliver(combo, state); }, Qt::QueuedConnection);
        return true;
    }
    return false;
}

void QtGlobalShortcuts::deliver(const KeyCombo& combo, ShortcutState state)
{
    // Looked up again because the grab may have been unregistered between queueing and this run.
    auto it = m_grabs.find(combo);
    if (it == m_grabs.end())
        return;  // dropped after its event was queued
    // Text and handler are copied before any handler runs, since a handler may unregister this
    // combination and erase the entry they live in.
    const std::string text = it->second.text;
    Handler own = it->second.own;
    if (m_general)
        m_general(text, state);
    if (own)
        own(text, state);
}

}  // namespace qm::desktop
