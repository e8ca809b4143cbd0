#pragma once
// The viewer's input messages as the phone sends them on the data channel "input": one JSON
// object ({"t": tag, fields...}) or array ([tag, fields in order...]) a message. Pure functions;
// safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm::screen {

namespace wire {
struct Move {
    double x = 0;
    double y = 0;
};
struct Down {
    std::uint8_t b = 0;
};
struct Up {
    std::uint8_t b = 0;
};
struct Click {
    double x = 0;
    double y = 0;
    std::uint8_t b = 0;
    std::uint8_t n = 0;
};
struct Scroll {
    double dx = 0;
    double dy = 0;
};
struct Key {
    std::string key;
    bool down = false;
};
struct Text {
    std::string text;
};
}  // namespace wire

using Wire = std::variant<wire::Move, wire::Down, wire::Up, wire::Click, wire::Scroll, wire::Key, wire::Text>;

// Decodes one message; none when it is refused (not one JSON value, another kind of value, a
// missing, repeated or unknown tag, a missing, repeated, unknown or ill-typed field, an array of
// the wrong length). Numbers take any JSON number; the 8-bit fields only integers 0..255 written
// without fraction or exponent.
std::optional<Wire> decode_wire(std::string_view message);

}  // namespace qm::screen
