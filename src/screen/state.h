#pragma once
// Screen sharing's managed state and the life of a session: at most one session at a time, begun
// by a signed start, live once the banner's answer arrived, ended from any side in one fixed
// order of steps, watched for the idle and time limits, and ended by the stop key.
//
// Threads: `Screen` is shared by every thread; each field has its own plain lock, held briefly
// and, apart from the input command (session, then link), never two at once.
// `end_screen_session` runs on the main thread or on a worker: the take under the session lock
// decides who ends a session. The desktop is only called on the main thread (the desktop's own
// check tells where that is): from a worker the window steps of the ending are posted there.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ask_main_thread.h"
#include "core/guarded.h"
#include "core/signed_payload.h"
#include "platform/x11.h"
#include "screen/channel.h"
#include "screen/codes/result_code.h"
#include "screen/frames/capture.h"
#include "screen/frames/encode.h"
#include "screen/hands/actions.h"
#include "screen/hands/inject.h"

namespace qm {
class Desktop;
}

namespace qm::screen {

// Why a session ended; its text is the word of the logs, the event and the banner's end hook.
enum class ScreenEnd : std::uint8_t { viewer, computer, stop_key, idle, too_long, failed, signed_out };

std::string_view to_string(ScreenEnd why);
// "viewer", "computer", "failed" and "signed_out" (exact); none for any other text.
std::optional<ScreenEnd> parse_end_reason(std::string_view text);

// "sc_" and 16 to 40 ASCII letters, digits, '-' or '_'.
bool check_session_id(std::string_view id);

// Milliseconds since a process-wide instant fixed at the first reading; monotonic. The one clock
// of frame pacing, the input rate and the session limits.
std::uint64_t session_clock_ms();

struct ScreenSession {
    std::optional<std::uint64_t> last_frame_ms;
    std::string id;
    std::deque<std::uint64_t> input_times;
    std::vector<InputKey> held_keys;
    std::vector<std::uint8_t> held_buttons;
    std::uint64_t started_ms = 0;
    std::uint64_t last_input_ms = 0;
    std::uint32_t done = 0;
    std::uint32_t bad = 0;
    std::uint32_t too_fast = 0;
    bool live = false;
    bool frame_in_flight = false;
};

struct EndedScreenSession {
    std::string id;
    std::vector<InputAction> release;  // key-ups of the held keys, then releases of held buttons
    std::uint32_t done = 0;
    std::uint32_t bad = 0;
    std::uint32_t too_fast = 0;
    bool live = false;
    ScreenEnd why = ScreenEnd::viewer;
};

// The eyes thread's answer to one frame request: the frame, or capture_failed, bad_picture or
// encode_failed.
using FrameReply = std::expected<CapturedFrame, ResultCode>;
using FrameRequest = OneShotSender<FrameReply>;

// The channels to a session's two threads. Both threads end once every holder is gone.
struct ScreenLink {
    ChannelSender<FrameRequest> eyes;
    ChannelSender<ActionList> hands;
};

// What the banner hands to the waiting start: the answer's session description, or a code.
using BannerOutcome = std::expected<std::string, ResultCode>;

// A piece of a session, marked with the session's id, so that the clean-up of an ended session
// never takes what a newer session has put in its place.
template <class T> struct Tagged {
    std::string session;
    T value;
};

// The platform facilities and timings a session uses. Start-up keeps the defaults (X11); tests
// put scripted facilities and shorter waits in their place before the first start.
struct ScreenFacilities {
    CapturerFactory capturer = make_x11_capturer;
    InjectorFactory injector = make_x11_injector;
    // Whether this desktop session can be shared (false under Wayland).
    std::function<bool()> supported = platform::is_x11_session;
    std::chrono::milliseconds thread_start_wait{5000};
    std::chrono::milliseconds answer_wait{15000};
    std::chrono::milliseconds watchdog_tick{1000};
    std::chrono::milliseconds banner_close_delay{400};
};

struct Screen {
    Guarded<std::optional<ScreenSession>> session;
    Guarded<std::optional<Tagged<std::string>>> banner_label;
    Guarded<std::optional<Tagged<std::shared_ptr<ScreenLink>>>> link;
    ReplaySet seen_starts;
    Guarded<std::optional<Tagged<OneShotSender<BannerOutcome>>>> answer_slot;
    Guarded<std::string> lang;
    // Held while the consent dialog is open; only ever tried.
    BusyGate consent_gate;
    // The session whose stop key is registered now; its clean-up alone unregisters it.
    Guarded<std::optional<std::string>> stop_key_owner;
    ScreenFacilities facilities;
    // Watchdogs still running; they end on their own (tests wait for them).
    std::atomic<int> background_tasks{0};
};

// ---- the session record, under the session lock ----

enum class BeginResult { bad_id = 0, busy = 1, begun = 2 };
BeginResult begin_screen_session(std::optional<ScreenSession>& slot, std::string_view id, std::uint64_t now);
bool mark_session_live(std::optional<ScreenSession>& slot, std::string_view id, std::uint64_t now);
// With an id: only the session of that id; without: any session.
std::optional<EndedScreenSession> take_screen_session(std::optional<ScreenSession>& slot,
                                                      const std::optional<std::string>& id, ScreenEnd why);

// What the watchdog decides for a live session at `now`: too_long after more than 7199999 ms
// since it went live, else idle at 600000 ms or more since the last input; none otherwise.
std::optional<ScreenEnd> watchdog_verdict(const ScreenSession& session, std::uint64_t now);

// ---- ending ----

// Ends the session (of that id, or any); true when one was ended.
bool end_screen_session(Desktop& app, Screen& screen, const std::optional<std::string>& id, ScreenEnd why);
// The ending steps: link and release list, answer slot, stop key, banner, debug line, event.
void finish_screen_session(Desktop& app, Screen& screen, const EndedScreenSession& ended);
// Takes back the pieces (link, answer slot, stop key, banner) marked with the session's id, for a
// start whose session ended while it was still setting up.
void release_session_pieces(Desktop& app, Screen& screen, const std::string& id, ScreenEnd why,
                            std::vector<InputAction> release = {});

// Starts the watchdog of the session; it checks once a tick until the session ends or another
// takes its place.
void spawn_screen_watchdog(Desktop& app, Screen& screen, std::string id);

// ---- the stop key (main thread) ----

inline constexpr std::string_view screen_stop_key = "Ctrl+Alt+Shift+S";
// Registers the stop key for the session; its text, or none when the registration failed.
std::optional<std::string> register_screen_stop_key(Desktop& app, Screen& screen, const std::string& id);
void on_screen_stop_key(Desktop& app, Screen& screen, bool pressed);

}  // namespace qm::screen
