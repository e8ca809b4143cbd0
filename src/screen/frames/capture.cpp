#include "screen/frames/capture.h"

namespace qm::screen {

std::optional<CaptureMonitor> pick_capture_monitor(Capturer& capturer)
{
    auto monitors = capturer.list_monitors();
    if (!monitors || monitors->empty())
        return std::nullopt;
    for (const CaptureMonitor& monitor : *monitors) {
        if (monitor.primary.value_or(false))
            return monitor;
    }
    return monitors->front();
}

}  // namespace qm::screen
