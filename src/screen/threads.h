#pragma once
// A session's two threads: "qm-screen-eyes" captures and encodes frames on request, and
// "qm-screen-hands" injects the viewer's action lists. They run detached and end by themselves
// once every holder of the session's ScreenLink is gone (the hands thread after injecting what is
// queued, the release list last).
//
// Threads: start_screen_threads runs on a worker and waits up to the start wait for each thread's
// report. The capture facility lives only on the eyes thread, the injection facility only on the
// hands thread.
#include <expected>
#include <memory>
#include <string>

#include "screen/state.h"

namespace qm::screen {

// A link to two fresh threads, or "screen_failed" when a thread cannot be made, does not report
// in time, finds no monitor or cannot make its injection facility.
std::expected<std::shared_ptr<ScreenLink>, std::string> start_screen_threads(const ScreenFacilities& facilities);

// `desktop_screen_frame_ready` and its steps.
enum class FrameGate { ended, busy, wait, proceed };
struct FramePace {
    FrameGate gate = FrameGate::ended;
    std::uint64_t wait_ms = 0;
};
inline constexpr std::uint64_t frame_interval_ms = 100;
FramePace pace_frame(std::optional<ScreenSession>& slot, std::string_view id, std::uint64_t now);
void clear_frame_in_flight(std::optional<ScreenSession>& slot, std::string_view id);
// The JPEG of the next frame, or "not_banner", "ended", "busy", "capture_failed", "bad_picture",
// "encode_failed".
std::expected<std::vector<std::uint8_t>, std::string>
desktop_screen_frame_ready(Screen& screen, std::string_view window, const std::string& id);

}  // namespace qm::screen
