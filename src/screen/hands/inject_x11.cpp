// Input injection on X11: XTest requests on the hands thread's own display connection.
#include "screen/hands/inject.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "core/utf8.h"
#include "platform/x11.h"

namespace qm::screen {

namespace {

// The keysym each named key injects (the character keys are looked up by their character).
KeySym named_keysym(const InputKey& key)
{
    using K = InputKey::Kind;
    switch (key.kind) {
    case K::space: return XK_space;
    case K::enter: return XK_Return;
    case K::backspace: return XK_BackSpace;
    case K::tab: return XK_Tab;
    case K::escape: return XK_Escape;
    case K::delete_key: return XK_Delete;
    case K::arrow_left: return XK_Left;
    case K::arrow_right: return XK_Right;
    case K::arrow_up: return XK_Up;
    case K::arrow_down: return XK_Down;
    case K::home: return XK_Home;
    case K::end: return XK_End;
    case K::page_up: return XK_Prior;
    case K::page_down: return XK_Next;
    case K::shift: return XK_Shift_L;
    case K::control: return XK_Control_L;
    case K::alt: return XK_Alt_L;
    case K::meta: return XK_Super_L;
    case K::caps_lock: return XK_Caps_Lock;
    case K::function: {
        const int n = key.number < 1 ? 1 : (key.number > 12 ? 12 : key.number);
        return XK_F1 + (n - 1);
    }
    case K::character: break;
    }
    return NoSymbol;
}

// The keysym of a typed character: Latin-1 characters are their own keysyms, the rest of Unicode
// is 0x01000000 plus the code point; line feed and tab are the Return and Tab keys.
KeySym character_keysym(char32_t c)
{
    if (c == U'\n' || c == U'\r')
        return XK_Return;
    if (c == U'\t')
        return XK_Tab;
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF))
        return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000u | c);
}

class X11Injector final : public Injector {
public:
    explicit X11Injector(platform::DisplayHandle display) : m_display(std::move(display)) {}

    ~X11Injector() override
    {
        // Held characters are let go, and every spare keycode bound here goes back to unbound.
        for (const auto& [c, keycode] : m_held_chars)
            XTestFakeKeyEvent(m_display.get(), keycode, False, CurrentTime);
        for (const auto& [keycode, binding] : m_bound)
            unbind(keycode);
        XSync(m_display.get(), False);
    }

    std::expected<DisplaySize, std::string> main_display_size() override
    {
        auto monitor = platform::main_x11_monitor(m_display.get());
        if (!monitor || monitor->width <= 0 || monitor->height <= 0)
            return std::unexpected(std::string("no main display"));
        m_origin_x = monitor->x;
        m_origin_y = monitor->y;
        return DisplaySize{monitor->width, monitor->height};
    }

    std::expected<void, std::string> move_pointer(std::int32_t x, std::int32_t y) override
    {
        // Pixels of the main display, offset by its place on the root window.
        XTestFakeMotionEvent(m_display.get(), DefaultScreen(m_display.get()), m_origin_x + x, m_origin_y + y,
                             CurrentTime);
        return flush();
    }

    std::expected<void, std::string> mouse_button(std::uint8_t button, ButtonKind kind) override
    {
        static constexpr unsigned x_buttons[] = {1, 2, 3};  // left, middle, right
        if (button > 2)
            return std::unexpected(std::string("no such button"));
        const unsigned x_button = x_buttons[button];
        if (kind != ButtonKind::release)
            XTestFakeButtonEvent(m_display.get(), x_button, True, CurrentTime);
        if (kind != ButtonKind::press)
            XTestFakeButtonEvent(m_display.get(), x_button, False, CurrentTime);
        return flush();
    }

    std::expected<void, std::string> scroll(std::int32_t steps, ScrollAxis axis) override
    {
        // Wheel notches are buttons 4 (up), 5 (down), 6 (left) and 7 (right).
        unsigned x_button = 0;
        if (axis == ScrollAxis::vertical)
            x_button = steps > 0 ? 5 : 4;
        else
            x_button = steps > 0 ? 7 : 6;
        const std::int64_t count = steps < 0 ? -static_cast<std::int64_t>(steps) : steps;
        for (std::int64_t i = 0; i < count; ++i) {
            XTestFakeButtonEvent(m_display.get(), x_button, True, CurrentTime);
            XTestFakeButtonEvent(m_display.get(), x_button, False, CurrentTime);
        }
        return flush();
    }

    std::expected<void, std::string> key(const InputKey& key, bool down) override
    {
        if (key.kind == InputKey::Kind::character)
            return character_key(key.character, down);
        const KeyCode keycode = XKeysymToKeycode(m_display.get(), named_keysym(key));
        if (keycode == 0)
            return std::unexpected(std::string("no key for it"));
        XTestFakeKeyEvent(m_display.get(), keycode, down ? True : False, CurrentTime);
        return flush();
    }

    std::expected<void, std::string> type_text(std::string_view text) override
    {
        for (char32_t c : code_points(text)) {
            if (auto pressed = character_key(c, true); !pressed)
                return pressed;
            if (auto released = character_key(c, false); !released)
                return released;
        }
        return {};
    }

private:
    std::expected<void, std::string> flush()
    {
        XSync(m_display.get(), False);
        std::string error = platform::take_x11_error();
        if (!error.empty())
            return std::unexpected(std::move(error));
        return {};
    }

    // The keycode that types the keysym without a modifier, if the layout has one.
    std::optional<KeyCode> plain_keycode(KeySym keysym)
    {
        const KeyCode keycode = XKeysymToKeycode(m_display.get(), keysym);
        if (keycode == 0)
            return std::nullopt;
        if (XkbKeycodeToKeysym(m_display.get(), keycode, 0, 0) != keysym)
            return std::nullopt;
        return keycode;
    }

    // A keycode the layout leaves unbound and that holds no character of ours, to bind a
    // character the layout lacks; none when every spare keycode is taken.
    std::optional<KeyCode> unused_keycode()
    {
        int min_keycode = 0;
        int max_keycode = 0;
        XDisplayKeycodes(m_display.get(), &min_keycode, &max_keycode);
        int per_keycode = 0;
        KeySym* map = XGetKeyboardMapping(m_display.get(), static_cast<KeyCode>(min_keycode),
                                          max_keycode - min_keycode + 1, &per_keycode);
        if (!map)
            return std::nullopt;
        std::optional<KeyCode> found;
        for (int keycode = max_keycode; keycode >= min_keycode && !found; --keycode) {
            if (m_bound.contains(static_cast<KeyCode>(keycode)))
                continue;
            bool empty = true;
            for (int i = 0; i < per_keycode && empty; ++i)
                empty = map[(keycode - min_keycode) * per_keycode + i] == NoSymbol;
            if (empty)
                found = static_cast<KeyCode>(keycode);
        }
        XFree(map);
        return found;
    }

    bool is_held(KeyCode keycode) const
    {
        return std::any_of(m_held_chars.begin(), m_held_chars.end(),
                           [keycode](const auto& held) { return held.second == keycode; });
    }

    // The spare keycode a character the layout lacks is typed with. A character bound earlier
    // keeps its keycode; a new one takes an unused keycode, else the one of ours used least
    // recently and not held down now. Bindings stay after the release: a client that reads its
    // events late looks the press up in the mapping as it is then, and must still find the
    // character there.
    std::expected<KeyCode, std::string> spare_keycode(KeySym keysym)
    {
        for (auto& [keycode, binding] : m_bound) {
            if (binding.keysym == keysym) {
                binding.last_use = ++m_uses;
                return keycode;
            }
        }
        std::optional<KeyCode> keycode = unused_keycode();
        if (!keycode) {
            const Binding* oldest = nullptr;
            for (const auto& [candidate, binding] : m_bound) {
                if (is_held(candidate) || (oldest && oldest->last_use <= binding.last_use))
                    continue;
                oldest = &binding;
                keycode = candidate;
            }
        }
        if (!keycode)
            return std::unexpected(std::string("no spare keycode"));
        KeySym both[2] = {keysym, keysym};
        XChangeKeyboardMapping(m_display.get(), *keycode, 2, both, 1);
        m_bound.insert_or_assign(*keycode, Binding{keysym, ++m_uses});
        if (auto bound = flush(); !bound) {
            m_bound.erase(*keycode);
            unbind(*keycode);
            return std::unexpected(bound.error());
        }
        return *keycode;
    }

    void unbind(KeyCode keycode)
    {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(m_display.get(), keycode, 2, none, 1);
    }

    // Presses or releases the key of a character. A character the layout lacks (or types only
    // with a modifier) goes through a spare keycode bound to it at both levels, so that a held
    // Shift does not change it; the release goes to the keycode the press used.
    std::expected<void, std::string> character_key(char32_t c, bool down)
    {
        const KeySym keysym = character_keysym(c);
        if (!down) {
            std::optional<KeyCode> keycode;
            if (auto held = m_held_chars.find(c); held != m_held_chars.end()) {
                keycode = held->second;
                m_held_chars.erase(held);
            } else if (keycode = plain_keycode(keysym); keycode && m_bound.contains(*keycode)) {
                keycode.reset();
            }
            if (!keycode)
                return {};  // a character never pressed here and not on the layout: nothing to let go
            XTestFakeKeyEvent(m_display.get(), *keycode, False, CurrentTime);
            return flush();
        }
        std::optional<KeyCode> keycode = plain_keycode(keysym);
        if (keycode && m_bound.contains(*keycode))
            keycode.reset();  // one of ours: the binding table decides
        if (!keycode) {
            auto spare = spare_keycode(keysym);
            if (!spare)
                return std::unexpected(spare.error());
            keycode = *spare;
        }
        XTestFakeKeyEvent(m_display.get(), *keycode, True, CurrentTime);
        m_held_chars[c] = *keycode;
        auto result = flush();
        if (!result)
            m_held_chars.erase(c);
        return result;
    }

    struct Binding {
        KeySym keysym = NoSymbol;
        std::uint64_t last_use = 0;  // larger is more recent
    };

    platform::DisplayHandle m_display;
    int m_origin_x = 0;
    int m_origin_y = 0;
    std::map<char32_t, KeyCode> m_held_chars;  // characters pressed and not yet released
    std::map<KeyCode, Binding> m_bound;  // spare keycodes bound to a character, until the end
    std::uint64_t m_uses = 0;
};

}  // namespace

std::expected<std::unique_ptr<Injector>, std::string> make_x11_injector()
{
    platform::DisplayHandle display = platform::open_x11_display();
    if (!display)
        return std::unexpected(std::string("no display"));
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
        return std::unexpected(std::string("no XTest"));
    return std::make_unique<X11Injector>(std::move(display));
}

}  // namespace qm::screen
