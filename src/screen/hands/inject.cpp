#include "screen/hands/inject.h"

#include <cmath>
#include <limits>

namespace qm::screen {

namespace {

template <class... F> struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::int32_t position_to_pixels(std::int32_t size, double v)
{
    const std::int32_t last = size <= 1 ? 0 : size - 1;
    if (!(v >= 0))  // also NaN
        v = 0;
    if (v > 1)
        v = 1;
    const double p = std::round(static_cast<double>(last) * v);  // halves away from zero
    std::int32_t pixel = 0;
    if (p >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        pixel = std::numeric_limits<std::int32_t>::max();
    else if (p <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        pixel = std::numeric_limits<std::int32_t>::min();
    else
        pixel = static_cast<std::int32_t>(p);
    if (pixel < 0)
        return 0;
    return pixel > last ? last : pixel;
}

std::expected<void, std::string> inject_action(Injector& injector, const InputAction& action)
{
    return std::visit(Overloaded{
                          [&](const MoveAction& move) -> std::expected<void, std::string> {
                              // The size is asked anew for every move: the display may have changed.
                              auto size = injector.main_display_size();
                              if (!size)
                                  return std::unexpected(size.error());
                              return injector.move_pointer(position_to_pixels(size->width, move.x),
                                                           position_to_pixels(size->height, move.y));
                          },
                          [&](const ButtonAction& button) { return injector.mouse_button(button.button, button.kind); },
                          [&](const ScrollAction& scroll) -> std::expected<void, std::string> {
                              if (scroll.dy != 0) {
                                  if (auto done = injector.scroll(scroll.dy, ScrollAxis::vertical); !done)
                                      return done;
                              }
                              if (scroll.dx != 0)
                                  return injector.scroll(scroll.dx, ScrollAxis::horizontal);
                              return {};
                          },
                          [&](const KeyAction& key) { return injector.key(key.key, key.down); },
                          [&](const TextAction& text) { return injector.type_text(text.text); },
                      },
                      action);
}

int inject_list(Injector& injector, const ActionList& list)
{
    int failed = 0;
    for (const InputAction& action : list.actions) {
        if (inject_action(injector, action))
            continue;
        ++failed;
        if (!list.release_all)
            break;
    }
    return failed;
}

}  // namespace qm::screen
