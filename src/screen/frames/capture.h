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

// Waits for the rows of a captured image that arrive from the top while the reader works on those
// already there.
class RowsReady {
public:
    // Waits until rows 0 .. end - 1 (end at most the image's height) are in the image. False when
    // the capture failed on the way: the rows not yet there are then never to be read.
    virtual bool wait(std::uint32_t end) = 0;

protected:
    ~RowsReady() = default;
};

// The rows of an image that is whole at once: every row is there.
RowsReady& all_rows_ready();

// A capture whose rows may still be arriving: where they land, and how to wait for them.
struct ArrivingPixels {
    PixelView pixels;
    RowsReady* rows = nullptr;  // the capturer's, valid as long as the pixels
};

class Capturer {
public:
    virtual ~Capturer() = default;
    // The monitors in the facility's order; a failure as text.
    virtual std::expected<std::vector<CaptureMonitor>, std::string> list_monitors() = 0;
    // The monitor's whole area; a failure as text. The pixels are the capturer's, kept for the
    // next capture, and valid until then (or until the capturer goes).
    virtual std::expected<PixelView, std::string> capture(const CaptureMonitor& monitor) = 0;
    // The same area, handed over while its rows may still be arriving, so that the reader overlaps
    // its work with the copy. A failure found before the first rows are there is text as for
    // capture; one found later makes the rows' wait false. The pixels are valid as for capture.
    // By default, capture's whole image.
    virtual std::expected<ArrivingPixels, std::string> capture_arriving(const CaptureMonitor& monitor);
};

using CapturerFactory = std::function<std::expected<std::unique_ptr<Capturer>, std::string>()>;

// The first monitor that says it is the primary one (a monitor that cannot tell is passed over),
// else the first listed; none when listing fails or finds nothing.
std::optional<CaptureMonitor> pick_capture_monitor(Capturer& capturer);

// The X11 facility: XRandR monitors, shared memory on its own display connection (XGetImage when
// shared memory is not available). With the server's shared memory reached through XCB, the area
// is asked for in horizontal strips, each there when its reply is, so that capture_arriving hands
// the image over once its first strip is there. The captured image itself is
// the view where the encoder reads its byte order; other visuals are converted by their masks.
std::expected<std::unique_ptr<Capturer>, std::string> make_x11_capturer();

}  // namespace qm::screen
