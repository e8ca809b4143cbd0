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

// A link to two fresh threads, or screen_failed when a thread cannot be made, does not report in
// time, finds no monitor or cannot make its injection facility.
std::expected<std::shared_ptr<ScreenLink>, ResultCode> start_screen_threads(const ScreenFacilities& facilities);

// Frame pacing: at most one frame of a live session on its way, at least 100 ms apart.
enum class FrameGate { ended, busy, wait, proceed };
struct FramePace {
    FrameGate gate = FrameGate::ended;
    std::uint64_t wait_ms = 0;
};
inline constexpr std::uint64_t frame_interval_ms = 100;
FramePace pace_frame(std::optional<ScreenSession>& slot, std::string_view id, std::uint64_t now);
void clear_frame_in_flight(std::optional<ScreenSession>& slot, std::string_view id);
// Asks the eyes thread for a frame and waits for its reply. The link is let go before the wait,
// so a session that ends meanwhile is not kept alive by the request; the eyes thread still
// answers what it holds.
FrameReply request_frame(std::shared_ptr<ScreenLink> link);

}  // namespace qm::screen
