#pragma once
// Reading the viewer's input: each message checked against the running session, limited in size
// and rate, decoded, turned into at most three injection steps, and queued for the hands thread;
// the keys and buttons the viewer holds are tracked so that the session's end lets go of them.
//
// Threads: the reader runs on the main thread (the input command) and works on the session
// under its lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/hands/actions.h"
#include "screen/state.h"

namespace qm::screen {

inline constexpr std::size_t message_bytes = 8192;
inline constexpr std::size_t rate_window_messages = 60;
inline constexpr std::uint64_t rate_window_ms = 1000;
inline constexpr std::size_t max_held_keys = 16;
inline constexpr std::size_t max_text_chars = 200;

struct InputOutcome {
    enum class Kind { ended, bad, too_fast, actions };
    Kind kind = Kind::ended;
    std::vector<InputAction> actions;  // Kind::actions only; never empty then
};

// The key a viewer names: one character (a space is Space, control characters none), one of the
// named keys ("Enter", "ArrowLeft", ...), or F1 to F12; none for anything else.
std::optional<InputKey> key_from_name(std::string_view name);

// The text without control characters other than tab and line feed, cut after `limit` kept
// characters.
std::string keep_text_chars(std::string_view text, std::size_t limit);

// Wheel steps of a delta: 0 below 8, else the sign times round(|d| / 50) held to 1..20.
std::int32_t wheel_steps(double delta);

// Reads one message for the session (of that id, live), counting it and updating what is held.
InputOutcome read_input_message(std::optional<ScreenSession>& slot, std::string_view id, std::string_view message,
                                std::uint64_t now);

}  // namespace qm::screen
