#include "screen/state.h"

#include <algorithm>
#include <array>
#include <thread>

#include "core/debug_log.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "desktop/desktop.h"
#include "platform/threads.h"

namespace qm::screen {

namespace {

constexpr std::array<std::string_view, 7> end_words = {
    "viewer", "computer", "stop_key", "idle", "too_long", "failed", "signed_out",
};

constexpr std::uint64_t time_limit_ms = 7199999;
constexpr std::uint64_t idle_limit_ms = 600000;

std::uint64_t since(std::uint64_t now, std::uint64_t then)
{
    return now > then ? now - then : 0;
}

// Takes the field's value when it belongs to the session; leaves a newer session's alone.
template <class T> std::optional<T> take_if_ours(Guarded<std::optional<Tagged<T>>>& field, const std::string& id)
{
    auto locked = field.lock();
    if (!*locked || (*locked)->session != id)
        return std::nullopt;
    T value = std::move((*locked)->value);
    locked->reset();
    return value;
}

std::string end_hook_script(ScreenEnd why)
{
    return "window.__qmScreenEnd && window.__qmScreenEnd(" + json::write_compact(Json(std::string(to_string(why))))
        + ")";
}

// The banner is destroyed after the close delay, which leaves its page the time its end hook
// takes (the end note to the phone, then the connection's close); its destroy event then finds no
// session to end. Main thread.
void close_banner_later(Desktop& app, Screen& screen, const std::string& label)
{
    app.post_after(screen.facilities.banner_close_delay, [&app, label] { (void)app.destroy_window(label); });
}

}  // namespace

bool check_session_id(std::string_view id)
{
    return id.size() >= 19 && id.size() <= 43 && id.starts_with("sc_") && !check_plain_id(id.substr(3));
}

std::string_view to_string(ScreenEnd why)
{
    return end_words[static_cast<std::size_t>(why)];
}

std::optional<ScreenEnd> parse_end_reason(std::string_view text)
{
    if (text == "viewer")
        return ScreenEnd::viewer;
    if (text == "computer")
        return ScreenEnd::computer;
    if (text == "failed")
        return ScreenEnd::failed;
    if (text == "signed_out")
        return ScreenEnd::signed_out;
    return std::nullopt;
}

std::uint64_t session_clock_ms()
{
    static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - origin;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

BeginResult begin_screen_session(std::optional<ScreenSession>& slot, std::string_view id, std::uint64_t now)
{
    if (!check_session_id(id))
        return BeginResult::bad_id;
    if (slot)
        return BeginResult::busy;
    ScreenSession session;
    session.id = std::string(id);
    session.started_ms = now;
    session.last_input_ms = now;
    slot = std::move(session);
    return BeginResult::begun;
}

bool mark_session_live(std::optional<ScreenSession>& slot, std::string_view id, std::uint64_t now)
{
    if (!slot || slot->id != id)
        return false;
    slot->live = true;
    slot->started_ms = now;
    slot->last_input_ms = now;
    return true;
}

std::optional<EndedScreenSession> take_screen_session(std::optional<ScreenSession>& slot,
                                                      const std::optional<std::string>& id, ScreenEnd why)
{
    if (!slot || (id && slot->id != *id))
        return std::nullopt;
    ScreenSession session = std::move(*slot);
    slot.reset();
    EndedScreenSession ended;
    ended.id = std::move(session.id);
    for (const InputKey& key : session.held_keys)
        ended.release.emplace_back(KeyAction{key, false});
    for (std::uint8_t button : session.held_buttons)
        ended.release.emplace_back(ButtonAction{button, ButtonKind::release});
    ended.done = session.done;
    ended.bad = session.bad;
    ended.too_fast = session.too_fast;
    ended.live = session.live;
    ended.why = why;
    return ended;
}

std::optional<ScreenEnd> watchdog_verdict(const ScreenSession& session, std::uint64_t now)
{
    if (!session.live)
        return std::nullopt;
    if (since(now, session.started_ms) > time_limit_ms)
        return ScreenEnd::too_long;
    if (since(now, session.last_input_ms) >= idle_limit_ms)
        return ScreenEnd::idle;
    return std::nullopt;
}

bool end_screen_session(Desktop& app, Screen& screen, const std::optional<std::string>& id, ScreenEnd why)
{
    std::optional<EndedScreenSession> ended = take_screen_session(*screen.session.lock(), id, why);
    if (!ended)
        return false;
    finish_screen_session(app, screen, *ended);
    return true;
}

void release_session_pieces(Desktop& app, Screen& screen, const std::string& id, ScreenEnd why,
                            std::vector<InputAction> release)
{
    // 1. The link: the release list goes to the hands thread, then this holder is dropped; the
    // threads end once no holder remains.
    if (auto link = take_if_ours(screen.link, id)) {
        if (*link && !release.empty())
            (void)(*link)->hands.send(ActionList{std::move(release), true});
    }
    // 2. A start still waiting for the answer sees its channel closed.
    (void)take_if_ours(screen.answer_slot, id);

    // 3.-4. The stop key and the banner, on the main thread.
    bool owns_stop_key = false;
    {
        auto owner = screen.stop_key_owner.lock();
        if (*owner == id) {
            owns_stop_key = true;
            owner->reset();
        }
    }
    std::optional<std::string> label = take_if_ours(screen.banner_label, id);
    if (!owns_stop_key && !label)
        return;
    run_on_main_thread(app, [&app, &screen, owns_stop_key, label, why] {
        if (owns_stop_key)
            (void)app.unregister_shortcut(screen_stop_key);
        if (!label || !app.has_window(*label))
            return;
        (void)app.evaluate_script(*label, end_hook_script(why));
        close_banner_later(app, screen, *label);
    });
}

void finish_screen_session(Desktop& app, Screen& screen, const EndedScreenSession& ended)
{
    release_session_pieces(app, screen, ended.id, ended.why, ended.release);
    write_debug_line("screen ended: " + std::string(to_string(ended.why)) + " (" + std::to_string(ended.done)
                     + " done, " + std::to_string(ended.bad) + " bad, " + std::to_string(ended.too_fast)
                     + " too fast)");
    if (ended.live) {
        Json payload = Json::object();
        payload["id"] = ended.id;
        payload["why"] = std::string(to_string(ended.why));
        app.emit_event("screen-ended", payload);
    }
}

void spawn_screen_watchdog(Desktop& app, Screen& screen, std::string id)
{
    ++screen.background_tasks;
    auto watch = [&app, &screen, id = std::move(id)] {
        struct Done {
            std::atomic<int>& count;
            ~Done() { --count; }
        } done{screen.background_tasks};
        try {
            for (;;) {
                std::this_thread::sleep_for(screen.facilities.watchdog_tick);
                std::optional<EndedScreenSession> ended;
                {
                    auto session = screen.session.lock();
                    const std::uint64_t now = session_clock_ms();
                    if (!*session || (*session)->id != id)
                        return;
                    auto why = watchdog_verdict(**session, now);
                    if (!why)
                        continue;
                    ended = take_screen_session(*session, id, *why);
                }
                if (ended)
                    finish_screen_session(app, screen, *ended);
                return;
            }
        } catch (const OneLockFault& fault) {
            write_debug_line(std::string("screen watchdog ended: ") + fault.what());
        }
    };
    if (auto started = platform::start_detached_thread("qm-screen-watch", std::move(watch)); !started) {
        --screen.background_tasks;
        write_debug_line("screen watchdog not started: " + started.error());
    }
}

std::optional<std::string> register_screen_stop_key(Desktop& app, Screen& screen, const std::string& id)
{
    (void)app.unregister_shortcut(screen_stop_key);
    auto registered = app.register_shortcut(screen_stop_key, [&app, &screen](const std::string&, ShortcutState state) {
        ending_program_on_lock_fault([&] { on_screen_stop_key(app, screen, state == ShortcutState::pressed); });
    });
    if (!registered) {
        screen.stop_key_owner.lock()->reset();
        return std::nullopt;
    }
    *screen.stop_key_owner.lock() = id;
    return std::string(screen_stop_key);
}

void on_screen_stop_key(Desktop& app, Screen& screen, bool pressed)
{
    if (!pressed)
        return;
    write_debug_line("screen stop key");
    end_screen_session(app, screen, std::nullopt, ScreenEnd::stop_key);
}

}  // namespace qm::screen
