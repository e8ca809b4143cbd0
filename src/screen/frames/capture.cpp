/*
 * Gives capturers a default capture_arriving that wraps a whole capture with a waiter reporting
 * every row present, and picks the monitor a session shows.
 */
#include "screen/frames/capture.h"

namespace qm::screen {

namespace {

class AllRowsReady final : public RowsReady {
public:
    bool wait(std::uint32_t) override { return true; }
};

}  // namespace

RowsReady& all_rows_ready()
{
    // One static instance serves every capturer, as its wait keeps no state and always succeeds.
    static AllRowsReady rows;
    return rows;
}

std::expected<ArrivingPixels, std::string> Capturer::capture_arriving(const CaptureMonitor& monitor)
{
    auto pixels = capture(monitor);
    // The capture's failure text is passed on unchanged.
    if (!pixels)
        return std::unexpected(std::move(pixels.error()));
    return ArrivingPixels{*pixels, &all_rows_ready()};
}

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
