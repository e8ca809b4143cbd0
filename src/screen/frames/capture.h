#pragma once
// Screen capture: the facility that lists the desktop's monitors and captures one, and the pick of
// the monitor a session shows.
//
// Threads: a Capturer is created, used and destroyed on one thread, the session's eyes thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen/frames/pixels.h"

namespace qm::screen {

// One monitor as the facility lists it.
struct CaptureMonitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Whether it is the primary monitor; none when the facility cannot tell for this monitor.
    std::optional<bool> primary;
};

class Capturer {
public:
    virtual ~Capturer() = default;
    // The monitors in the facility's order; a failure as text.
    virtual std::expected<std::vector<CaptureMonitor>, std::string> list_monitors() = 0;
    // The monitor's whole area; a failure as text. The pixels are the capturer's, kept for the
    // next capture, and valid until then (or until the capturer goes).
    virtual std::expected<PixelView, std::string> capture(const CaptureMonitor& monitor) = 0;
};

using CapturerFactory = std::function<std::expected<std::unique_ptr<Capturer>, std::string>()>;

// The first monitor that says it is the primary one (a monitor that cannot tell is passed over),
// else the first listed; none when listing fails or finds nothing.
std::optional<CaptureMonitor> pick_capture_monitor(Capturer& capturer);

// The X11 facility: XRandR monitors, XShm on its own display connection (XGetImage when shared
// memory is not available). The captured image itself is the view where the encoder reads its
// byte order; other visuals are converted by their masks.
std::expected<std::unique_ptr<Capturer>, std::string> make_x11_capturer();

}  // namespace qm::screen
