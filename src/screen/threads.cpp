#include "screen/threads.h"

#include "core/debug_log.h"
#include "platform/threads.h"

namespace qm::screen {

namespace {

constexpr int picks_per_monitor = 100;

// Reports once: a report dropped unsent (the thread ended first) reads as false.
using StartReport = OneShotSender<bool>;

void run_screen_eyes(const CapturerFactory& make_capturer, ChannelReceiver<FrameRequest> requests, StartReport report)
{
    auto capturer = make_capturer();
    std::optional<CaptureMonitor> monitor;
    if (capturer)
        monitor = pick_capture_monitor(**capturer);
    report.send(monitor.has_value());

    // Kept for the session: one compressor and the same buffers for every frame.
    FrameEncoder encoder;
    int served = 0;
    bool last_good = monitor.has_value();
    while (std::optional<FrameRequest> request = requests.receive()) {
        if (served >= picks_per_monitor || !last_good) {
            monitor = capturer ? pick_capture_monitor(**capturer) : std::nullopt;
            served = 0;
            last_good = monitor.has_value();
        }
        FrameReply reply = std::unexpected(ResultCode::capture_failed);
        if (monitor) {
            // Encoded while the capture's last rows are still arriving.
            auto pixels = (*capturer)->capture_arriving(*monitor);
            if (pixels)
                reply = encoder.encode(pixels->pixels, *pixels->rows);
        }
        last_good = reply.has_value();
        request->send(std::move(reply));
        ++served;
    }
}

void run_screen_hands(const InjectorFactory& make_injector, ChannelReceiver<ActionList> lists, StartReport report)
{
    auto injector = make_injector();
    report.send(injector.has_value());
    if (!injector)
        return;
    while (std::optional<ActionList> list = lists.receive())
        inject_list(**injector, *list);
}

// True when the thread reported true within the wait.
bool wait_thread_start(OneShot<bool>& report, std::chrono::milliseconds wait)
{
    auto started = report.wait_until(std::chrono::steady_clock::now() + wait);
    return started && *started;
}

// Starts a named detached thread running `run` with its start report, and waits for the report.
template <class Run> bool start_reporting_thread(std::string_view name, Run run, std::chrono::milliseconds wait)
{
    auto [report, started] = make_one_shot<bool>();
    auto body = [run = std::move(run), report = std::move(report)]() mutable { run(std::move(report)); };
    if (!platform::start_detached_thread(name, std::move(body)))
        return false;
    return wait_thread_start(*started, wait);
}

}  // namespace

std::expected<std::shared_ptr<ScreenLink>, ResultCode> start_screen_threads(const ScreenFacilities& facilities)
{
    auto failed = [] { return std::unexpected(ResultCode::screen_failed); };

    // A failed start drops the sending ends made so far, so a thread that did start ends by itself.
    auto [eyes, requests] = make_channel<FrameRequest>();
    if (!start_reporting_thread(
            "qm-screen-eyes",
            [make = facilities.capturer, requests = std::move(requests)](StartReport report) mutable {
                run_screen_eyes(make, std::move(requests), std::move(report));
            },
            facilities.thread_start_wait))
        return failed();

    auto [hands, lists] = make_channel<ActionList>();
    if (!start_reporting_thread(
            "qm-screen-hands",
            [make = facilities.injector, lists = std::move(lists)](StartReport report) mutable {
                run_screen_hands(make, std::move(lists), std::move(report));
            },
            facilities.thread_start_wait))
        return failed();

    return std::make_shared<ScreenLink>(ScreenLink{std::move(eyes), std::move(hands)});
}

FramePace pace_frame(std::optional<ScreenSession>& slot, std::string_view id, std::uint64_t now)
{
    if (!slot || slot->id != id || !slot->live)
        return {FrameGate::ended, 0};
    if (slot->frame_in_flight)
        return {FrameGate::busy, 0};
    if (slot->last_frame_ms && now < *slot->last_frame_ms + frame_interval_ms)
        return {FrameGate::wait, *slot->last_frame_ms + frame_interval_ms - now};
    slot->frame_in_flight = true;
    slot->last_frame_ms = now;
    return {FrameGate::proceed, 0};
}

void clear_frame_in_flight(std::optional<ScreenSession>& slot, std::string_view id)
{
    if (slot && slot->id == id)
        slot->frame_in_flight = false;
}

FrameReply request_frame(std::shared_ptr<ScreenLink> link)
{
    auto [request, answer] = make_one_shot<FrameReply>();
    if (!link->eyes.send(std::move(request)))
        return std::unexpected(ResultCode::capture_failed);
    link.reset();
    auto reply = answer->wait();
    if (!reply)
        return std::unexpected(ResultCode::capture_failed);  // the eyes thread ended first
    return std::move(*reply);
}

}  // namespace qm::screen
