#include "screen/threads.h"

#include <future>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "core/debug_log.h"
#include "screen/banner.h"

namespace qm::screen {

namespace {

constexpr int picks_per_monitor = 100;

void name_thread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

// Reports once: a report dropped unsent (the thread ended first) reads as false.
using StartReport = std::shared_ptr<std::promise<bool>>;

void run_screen_eyes(const CapturerFactory& make_capturer, ChannelReceiver<FrameRequest> requests, StartReport report)
{
    name_thread("qm-screen-eyes");
    auto capturer = make_capturer();
    std::optional<CaptureMonitor> monitor;
    if (capturer)
        monitor = pick_capture_monitor(**capturer);
    report->set_value(monitor.has_value());
    report.reset();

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
        FrameReply reply = std::unexpected(std::string("capture_failed"));
        if (monitor) {
            auto pixels = (*capturer)->capture(*monitor);
            if (pixels)
                reply = encoder.encode(*pixels);
        }
        last_good = reply.has_value();
        try {
            (*request)->set_value(std::move(reply));
        } catch (const std::future_error&) {
        }
        ++served;
    }
}

void run_screen_hands(const InjectorFactory& make_injector, ChannelReceiver<ActionList> lists, StartReport report)
{
    name_thread("qm-screen-hands");
    auto injector = make_injector();
    report->set_value(injector.has_value());
    report.reset();
    if (!injector)
        return;
    while (std::optional<ActionList> list = lists.receive())
        inject_list(**injector, *list);
}

// True when the thread reported true within the wait.
bool wait_thread_start(std::future<bool>& report, std::chrono::milliseconds wait)
{
    if (report.wait_for(wait) != std::future_status::ready)
        return false;
    try {
        return report.get();
    } catch (const std::future_error&) {
        return false;
    }
}

// Starts a detached thread running `run` with its start report, and waits for the report.
template <class Run> bool start_reporting_thread(Run run, std::chrono::milliseconds wait)
{
    auto report = std::make_shared<std::promise<bool>>();
    std::future<bool> started = report->get_future();
    try {
        std::thread([run = std::move(run), report]() mutable { run(std::move(report)); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    report.reset();
    return wait_thread_start(started, wait);
}

}  // namespace

std::expected<std::shared_ptr<ScreenLink>, std::string> start_screen_threads(const ScreenFacilities& facilities)
{
    auto failed = [] { return std::unexpected(std::string("screen_failed")); };

    // A failed start drops the sending ends made so far, so a thread that did start ends by itself.
    auto [eyes, requests] = make_channel<FrameRequest>();
    if (!start_reporting_thread(
            [make = facilities.capturer, requests = std::move(requests)](StartReport report) mutable {
                run_screen_eyes(make, std::move(requests), std::move(report));
            },
            facilities.thread_start_wait))
        return failed();

    auto [hands, lists] = make_channel<ActionList>();
    if (!start_reporting_thread(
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

std::expected<std::vector<std::uint8_t>, std::string>
desktop_screen_frame_ready(Screen& screen, std::string_view window, const std::string& id)
{
    if (!check_banner_window(screen, window))
        return std::unexpected(std::string("not_banner"));
    for (;;) {
        FramePace pace = pace_frame(*screen.session.lock(), id, session_clock_ms());
        if (pace.gate == FrameGate::ended)
            return std::unexpected(std::string("ended"));
        if (pace.gate == FrameGate::busy)
            return std::unexpected(std::string("busy"));
        if (pace.gate == FrameGate::proceed)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pace.wait_ms));
    }

    FrameReply reply = std::unexpected(std::string("ended"));
    std::shared_ptr<ScreenLink> link;
    {
        auto held = screen.link.lock();
        if (*held && (*held)->session == id)
            link = (*held)->value;
    }
    if (link) {
        auto request = std::make_shared<std::promise<FrameReply>>();
        std::future<FrameReply> answer = request->get_future();
        if (!link->eyes.send(std::move(request))) {
            reply = std::unexpected(std::string("capture_failed"));
        } else {
            // The link is let go before the wait, so a session that ends meanwhile is not kept
            // alive by this request; the eyes thread still answers what it holds.
            link.reset();
            try {
                reply = answer.get();
            } catch (const std::future_error&) {
                reply = std::unexpected(std::string("capture_failed"));
            }
        }
    }
    {
        auto session = screen.session.lock();
        clear_frame_in_flight(*session, id);
        if (!*session || (*session)->id != id)
            return std::unexpected(std::string("ended"));
    }
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    return std::move(reply->jpeg);
}

}  // namespace qm::screen
