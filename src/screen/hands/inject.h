#pragma once
// Input injection: the facility that turns actions into real pointer and keyboard input, and the
// walk over one action list.
//
// Threads: an Injector is created, used and destroyed on one thread, the session's hands thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "screen/hands/actions.h"

namespace qm::screen {

enum class ScrollAxis { vertical, horizontal };

struct DisplaySize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The platform's input-injection facility. Every operation may fail with a short text.
class Injector {
public:
    virtual ~Injector() = default;
    // The main display's size in pixels; a failure when either side would be 0.
    virtual std::expected<DisplaySize, std::string> main_display_size() = 0;
    // Puts the pointer on pixel (x, y) of the main display, (0, 0) being its top left.
    virtual std::expected<void, std::string> move_pointer(std::int32_t x, std::int32_t y) = 0;
    virtual std::expected<void, std::string> mouse_button(std::uint8_t button, ButtonKind kind) = 0;
    // Turns the wheel: vertical positive scrolls down, horizontal positive scrolls right.
    virtual std::expected<void, std::string> scroll(std::int32_t steps, ScrollAxis axis) = 0;
    virtual std::expected<void, std::string> key(const InputKey& key, bool down) = 0;
    virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
};

// Makes the facility for the calling thread; a failure as text.
using InjectorFactory = std::function<std::expected<std::unique_ptr<Injector>, std::string>()>;

// The pixel of a fraction v (limited to 0..1) along a side of `size` pixels: round(last * v),
// halves away from zero, limited to 0..last (last = size - 1, or 0 for a size of 1 or less).
std::int32_t position_to_pixels(std::int32_t size, double v);

// Injects one action; the facility's failure as text.
std::expected<void, std::string> inject_action(Injector& injector, const InputAction& action);

// Injects the list in order. A viewer's list stops at its first failure; a release list goes on
// past failures. Returns how many actions failed.
int inject_list(Injector& injector, const ActionList& list);

// The X11 facility (XTest on its own display connection); "unsupported" elsewhere.
std::expected<std::unique_ptr<Injector>, std::string> make_x11_injector();

}  // namespace qm::screen
