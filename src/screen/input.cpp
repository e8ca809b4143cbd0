#include "screen/input.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/text.h"
#include "core/utf8.h"
#include "screen/wire.h"

namespace qm::screen {

namespace {

template <class... F> struct Overloaded : F... {
    using F::operator()...;
};

bool in_unit(double v)
{
    return v >= 0 && v <= 1;
}

void expand_click(std::vector<InputAction>& list, std::uint8_t button, std::uint8_t n)
{
    for (std::uint8_t i = 0; i < n; ++i)
        list.emplace_back(ButtonAction{button, ButtonKind::click});
}

// The checked list of a decoded message; none when a check fails.
std::optional<std::vector<InputAction>> actions_of(const Wire& message)
{
    using List = std::optional<std::vector<InputAction>>;
    return std::visit(Overloaded{
                          [](const wire::Move& m) -> List {
                              if (!in_unit(m.x) || !in_unit(m.y))
                                  return std::nullopt;
                              return std::vector<InputAction>{MoveAction{m.x, m.y}};
                          },
                          [](const wire::Down& m) -> List {
                              if (m.b > 2)
                                  return std::nullopt;
                              return std::vector<InputAction>{ButtonAction{m.b, ButtonKind::press}};
                          },
                          [](const wire::Up& m) -> List {
                              if (m.b > 2)
                                  return std::nullopt;
                              return std::vector<InputAction>{ButtonAction{m.b, ButtonKind::release}};
                          },
                          [](const wire::Click& m) -> List {
                              if (!in_unit(m.x) || !in_unit(m.y) || m.b > 2 || (m.n != 1 && m.n != 2))
                                  return std::nullopt;
                              std::vector<InputAction> list{MoveAction{m.x, m.y}};
                              expand_click(list, m.b, m.n);
                              return list;
                          },
                          [](const wire::Scroll& m) -> List {
                              if (!std::isfinite(m.dx) || !std::isfinite(m.dy))
                                  return std::nullopt;
                              return std::vector<InputAction>{ScrollAction{wheel_steps(m.dx), wheel_steps(m.dy)}};
                          },
                          [](const wire::Key& m) -> List {
                              auto key = key_from_name(m.key);
                              if (!key)
                                  return std::nullopt;
                              return std::vector<InputAction>{KeyAction{*key, m.down}};
                          },
                          [](const wire::Text& m) -> List {
                              std::string kept = keep_text_chars(m.text, max_text_chars);
                              if (kept.empty())
                                  return std::nullopt;
                              return std::vector<InputAction>{TextAction{std::move(kept)}};
                          },
                      },
                      message);
}

// Updates the held keys and buttons; false when the list would hold a 17th key.
bool track_held(ScreenSession& session, const std::vector<InputAction>& list)
{
    for (const InputAction& action : list) {
        if (const auto* key = std::get_if<KeyAction>(&action)) {
            auto& held = session.held_keys;
            if (!key->down) {
                std::erase(held, key->key);
                continue;
            }
            if (std::find(held.begin(), held.end(), key->key) != held.end())
                continue;
            if (held.size() >= max_held_keys)
                return false;
            held.push_back(key->key);
        } else if (const auto* button = std::get_if<ButtonAction>(&action)) {
            auto& held = session.held_buttons;
            if (button->kind == ButtonKind::press) {
                if (std::find(held.begin(), held.end(), button->button) == held.end())
                    held.push_back(button->button);
            } else if (button->kind == ButtonKind::release) {
                std::erase(held, button->button);
            }
        }
    }
    return true;
}

}  // namespace

std::optional<InputKey> key_from_name(std::string_view name)
{
    using K = InputKey::Kind;
    const std::vector<char32_t> chars = code_points(name);
    if (chars.size() == 1 && std::string_view(name).size() <= 4) {
        const char32_t c = chars[0];
        if (c == U' ')
            return InputKey::of(K::space);
        if (is_control_char(c))
            return std::nullopt;
        return InputKey::of_char(c);
    }
    static constexpr std::pair<std::string_view, K> named[] = {
        {"Enter", K::enter},
        {"Backspace", K::backspace},
        {"Tab", K::tab},
        {"Escape", K::escape},
        {"Delete", K::delete_key},
        {"ArrowLeft", K::arrow_left},
        {"ArrowRight", K::arrow_right},
        {"ArrowUp", K::arrow_up},
        {"ArrowDown", K::arrow_down},
        {"Home", K::home},
        {"End", K::end},
        {"PageUp", K::page_up},
        {"PageDown", K::page_down},
        {"Shift", K::shift},
        {"Control", K::control},
        {"Alt", K::alt},
        {"Meta", K::meta},
        {"CapsLock", K::caps_lock},
    };
    for (const auto& [text, kind] : named) {
        if (name == text)
            return InputKey::of(kind);
    }
    // F1 to F12, written in decimal without sign or leading zero.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        const std::string_view digits = name.substr(1);
        if (digits[0] == '0' || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        int n = 0;
        for (char c : digits)
            n = n * 10 + (c - '0');
        if (n >= 1 && n <= 12)
            return InputKey::of_f(static_cast<std::uint8_t>(n));
    }
    return std::nullopt;
}

std::string keep_text_chars(std::string_view text, std::size_t limit)
{
    std::string kept;
    std::size_t count = 0;
    for (char32_t c : code_points(text)) {
        if (count >= limit)
            break;
        if (c != U'\t' && c != U'\n' && is_control_char(c))
            continue;
        append_utf8(kept, c);
        ++count;
    }
    return kept;
}

std::int32_t wheel_steps(double delta)
{
    const double magnitude = std::fabs(delta);
    if (magnitude < 8)
        return 0;
    double steps = std::fabs(std::round(delta / 50.0));
    steps = std::min(std::max(steps, 1.0), 20.0);
    const auto n = static_cast<std::int32_t>(steps);
    return delta < 0 ? -n : n;
}

InputOutcome read_input_message(std::optional<ScreenSession>& slot, std::string_view id, std::string_view message,
                                std::uint64_t now)
{
    using Kind = InputOutcome::Kind;
    if (!slot || slot->id != id || !slot->live)
        return {Kind::ended, {}};
    ScreenSession& session = *slot;
    if (message.size() > message_bytes) {
        ++session.bad;
        return {Kind::bad, {}};
    }
    std::optional<Wire> decoded = decode_wire(message);
    if (!decoded) {
        ++session.bad;
        return {Kind::bad, {}};
    }
    std::optional<std::vector<InputAction>> list = actions_of(*decoded);
    if (!list) {
        ++session.bad;
        return {Kind::bad, {}};
    }
    session.last_input_ms = now;
    while (!session.input_times.empty() && now >= session.input_times.front() + rate_window_ms)
        session.input_times.pop_front();
    if (session.input_times.size() >= rate_window_messages) {
        ++session.too_fast;
        return {Kind::too_fast, {}};
    }
    session.input_times.push_back(now);
    if (!track_held(session, *list)) {
        ++session.bad;
        return {Kind::bad, {}};
    }
    ++session.done;
    return {Kind::actions, std::move(*list)};
}

}  // namespace qm::screen
