#include "screen/commands.h"

#include <thread>

#include "config/app_context.h"
#include "core/debug_log.h"
#include "desktop/desktop.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "screen/banner.h"
#include "screen/consent.h"
#include "screen/input.h"
#include "screen/start.h"
#include "screen/state.h"
#include "screen/threads.h"

namespace qm::screen {

namespace {

std::unexpected<std::string> failure(ResultCode code)
{
    return std::unexpected(std::string(to_string(code)));
}

Json start_failure_reply(const StartFailure& failure)
{
    Json reply = Json::object();
    reply["code"] = to_string(failure.code);
    if (failure.detail)
        reply["detail"] = to_string(*failure.detail);
    return reply;
}

// The session's link, when the session of that id still holds one.
std::shared_ptr<ScreenLink> session_link(Screen& screen, const std::string& id)
{
    auto held = screen.link.lock();
    if (*held && (*held)->session == id)
        return (*held)->value;
    return nullptr;
}

}  // namespace

CommandResult desktop_screen_state(Screen& screen, const std::optional<std::string>& lang)
{
    set_screen_language(screen, lang);
    Json state = Json::object();
    state["allowed"] = is_screen_allowed();
    state["os"] = std::string(platform::os_word);
    state["version"] = std::string(config::app_version_text);
    state["supported"] = screen.facilities.supported && screen.facilities.supported();
    return state;
}

CommandResult desktop_screen_allow(Desktop& app, Screen& screen, const std::optional<std::string>& lang)
{
    set_screen_language(screen, lang);
    auto hold = screen.consent_gate.try_enter();
    if (!hold)
        return command_failure(ResultCode::busy);
    auto folder = platform::resolve_app_config_dir();
    if (!folder)
        return command_failure(folder.error());
    const bool yes = ask_screen_consent(app, screen_language(screen));
    if (yes && !save_screen_consent(*folder, true))
        return command_failure(ResultCode::save_failed);
    write_debug_line(std::string("screen dialog: ") + (yes ? "yes" : "no"));
    if (yes)
        emit_screen_allowed(app, true);
    return Json(yes);
}

CommandResult desktop_screen_disallow(Desktop& app, Screen& screen)
{
    end_screen_session(app, screen, std::nullopt, ScreenEnd::computer);
    auto folder = platform::resolve_app_config_dir();
    if (!folder)
        return command_failure(folder.error());
    const bool saved = save_screen_consent(*folder, false);
    emit_screen_allowed(app, false);
    if (!saved)
        return command_failure(ResultCode::save_failed);
    return Json(false);
}

CommandResult desktop_screen_start(Desktop& app, Screen& screen, const std::string& payload, const std::string& sig,
                                   const Json& ice_servers, const std::optional<std::string>& lang)
{
    set_screen_language(screen, lang);
    auto started = start_screen_session(app, screen, payload, sig, ice_servers);
    if (!started) {
        write_debug_line(std::string("screen start: ") + to_string(started.error().code));
        return start_failure_reply(started.error());
    }
    write_debug_line("screen start: answered");
    Json reply = Json::object();
    reply["id"] = std::move(started->id);
    reply["sdp"] = std::move(started->sdp);
    return reply;
}

CommandResult desktop_screen_end(Desktop& app, Screen& screen, const std::optional<std::string>& id,
                                 const std::optional<std::string>& why)
{
    ScreenEnd reason = ScreenEnd::viewer;
    if (why) {
        auto parsed = parse_end_reason(*why);
        if (parsed == ScreenEnd::failed || parsed == ScreenEnd::signed_out)
            reason = *parsed;
    }
    return Json(end_screen_session(app, screen, id, reason));
}

CommandResult desktop_screen_answer(Screen& screen, std::string_view window, const std::string& id,
                                    const std::optional<std::string>& sdp)
{
    if (!is_banner_window(screen, window))
        return command_failure(ResultCode::not_banner);
    BannerOutcome outcome = std::unexpected(ResultCode::screen_failed);
    if (sdp && check_sdp(*sdp))
        outcome = *sdp;
    {
        auto session = screen.session.lock();
        if (!*session || (*session)->id != id)
            return command_failure(ResultCode::ended);
        if (outcome)
            mark_session_live(*session, id, session_clock_ms());
    }
    std::optional<OneShotSender<BannerOutcome>> sender;
    {
        auto slot = screen.answer_slot.lock();
        if (*slot && (*slot)->session == id) {
            sender.emplace(std::move((*slot)->value));
            slot->reset();
        }
    }
    if (sender)
        sender->send(std::move(outcome));
    return Json(nullptr);
}

CommandResult desktop_screen_input(Screen& screen, std::string_view window, const std::string& id,
                                   const std::string& message)
{
    if (!is_banner_window(screen, window))
        return command_failure(ResultCode::not_banner);
    auto session = screen.session.lock();
    InputOutcome outcome = read_input_message(*session, id, message, session_clock_ms());
    if (outcome.kind == InputOutcome::Kind::ended)
        return command_failure(ResultCode::ended);
    if (outcome.kind != InputOutcome::Kind::actions)
        return Json(nullptr);
    // Queued under the session lock, so the lists reach the hands thread in the order their
    // messages passed, and none can follow the release list of the session's end.
    auto link = screen.link.lock();
    if (*link && (*link)->session == id && (*link)->value)
        (void)(*link)->value->hands.send(ActionList{std::move(outcome.actions), false});
    return Json(nullptr);
}

BytesResult desktop_screen_frame_ready(Screen& screen, std::string_view window, const std::string& id)
{
    if (!is_banner_window(screen, window))
        return failure(ResultCode::not_banner);
    for (;;) {
        FramePace pace = pace_frame(*screen.session.lock(), id, session_clock_ms());
        if (pace.gate == FrameGate::ended)
            return failure(ResultCode::ended);
        if (pace.gate == FrameGate::busy)
            return failure(ResultCode::busy);
        if (pace.gate == FrameGate::proceed)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pace.wait_ms));
    }
    FrameReply reply = std::unexpected(ResultCode::ended);
    if (std::shared_ptr<ScreenLink> link = session_link(screen, id))
        reply = request_frame(std::move(link));
    {
        auto session = screen.session.lock();
        clear_frame_in_flight(*session, id);
        if (!*session || (*session)->id != id)
            return failure(ResultCode::ended);
    }
    if (!reply)
        return failure(reply.error());
    return std::move(reply->jpeg);
}

CommandResult desktop_screen_stop(Desktop& app, Screen& screen, std::string_view window, const std::string& id,
                                  const std::optional<std::string>& why)
{
    if (!is_banner_window(screen, window))
        return command_failure(ResultCode::not_banner);
    ScreenEnd reason = ScreenEnd::computer;
    if (why && parse_end_reason(*why) == ScreenEnd::failed)
        reason = ScreenEnd::failed;
    end_screen_session(app, screen, id, reason);
    return Json(nullptr);
}

}  // namespace qm::screen
