#pragma once
// The injection steps of screen sharing: what the viewer's input turns into, and what the hands
// thread injects. Plain values; safe to copy between threads.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qm::screen {

enum class ButtonKind { press, release, click };

// A key the viewer can name. `Char` holds one Unicode code point, `F` a number from 1 to 12.
struct InputKey {
    enum class Kind {
        character,
        space,
        enter,
        backspace,
        tab,
        escape,
        delete_key,
        arrow_left,
        arrow_right,
        arrow_up,
        arrow_down,
        home,
        end,
        page_up,
        page_down,
        shift,
        control,
        alt,
        meta,
        caps_lock,
        function
    };
    Kind kind = Kind::space;
    char32_t character = 0;  // Kind::character only
    std::uint8_t number = 0;  // Kind::function only

    static InputKey of(Kind kind) { return InputKey{kind, 0, 0}; }
    static InputKey of_char(char32_t c) { return InputKey{Kind::character, c, 0}; }
    static InputKey of_f(std::uint8_t n) { return InputKey{Kind::function, 0, n}; }

    friend bool operator==(const InputKey& a, const InputKey& b)
    {
        if (a.kind != b.kind)
            return false;
        if (a.kind == Kind::character)
            return a.character == b.character;
        if (a.kind == Kind::function)
            return a.number == b.number;
        return true;
    }
};

struct MoveAction {
    double x = 0;  // fraction of the main display's width, 0..1
    double y = 0;  // fraction of its height, 0..1
    friend bool operator==(const MoveAction&, const MoveAction&) = default;
};
struct ButtonAction {
    std::uint8_t button = 0;  // 0 left, 1 middle, 2 right
    ButtonKind kind = ButtonKind::click;
    friend bool operator==(const ButtonAction&, const ButtonAction&) = default;
};
struct ScrollAction {
    std::int32_t dx = 0;  // wheel steps, positive right
    std::int32_t dy = 0;  // wheel steps, positive down
    friend bool operator==(const ScrollAction&, const ScrollAction&) = default;
};
struct KeyAction {
    InputKey key;
    bool down = false;
    friend bool operator==(const KeyAction&, const KeyAction&) = default;
};
struct TextAction {
    std::string text;
    friend bool operator==(const TextAction&, const TextAction&) = default;
};

using InputAction = std::variant<MoveAction, ButtonAction, ScrollAction, KeyAction, TextAction>;

// One message to the hands thread: a list injected in order. A viewer's list stops at its first
// failed action; the release list at a session's end goes on past a failure, so that no key or
// button stays held down because an earlier release failed.
struct ActionList {
    std::vector<InputAction> actions;
    bool release_all = false;
};

}  // namespace qm::screen
