/*
 * Runs the four browser commands on a session's tab: each starts with begin_command, gets the tab
 * from open_tab, drives it over its DevTools connection and shapes the reply. desktop_browser_act
 * sends the Act through perform, which either calls DevTools methods itself or calls named
 * operations of the agent script through build_agent_call, and turns a failure into a shortened
 * text in act_reply. desktop_browser_look retries the agent's "look" up to three times and forgets
 * the tab once it has gone; front and close ignore the results of their secondary DevTools calls.
 * is_openable_url decides every "go" address.
 */
#include "browser/commands.h"

#include <algorithm>
#include <thread>

#include "browser/errors.h"
#include "browser/page.h"
#include "core/debug_log.h"
#include "core/text.h"
#include "core/url.h"
#include "core/utf8.h"

namespace qm::browser {

namespace {

// Character limits passed to first_chars: act errors are cut to 60, navigation error texts to 40
// before they are wrapped into a failure text.
constexpr std::size_t error_chars = 60;
constexpr std::size_t navigate_error_chars = 40;

Json act_reply(const std::expected<void, std::string>& outcome)
{
    Json reply = Json::object();
    // "error" is added only when the outcome failed, so a success reply is exactly {"ok": true}.
    reply["ok"] = outcome.has_value();
    if (!outcome)
        reply["error"] = first_chars(outcome.error(), error_chars);
    return reply;
}

std::unexpected<std::string> fail_act(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// An agent answer that must be "ok": another text is the failure as the agent gave it; any
// other value means the item was not there.
std::expected<void, std::string> expect_ok(const DevtoolsOutcome& answer)
{
    if (!answer)
        return fail_act(answer.error());
    if (answer->is_string()) {
        if (*answer == "ok")
            return {};
        return fail_act(answer->get<std::string>());
    }
    // For example null or false from the agent ends as not_found.
    return failure(BrowserError::not_found);
}

DevtoolsOutcome call_agent(const OpenedTab& opened, std::string_view op, const Json& a, const Json& b)
{
    // a and b are the agent operation's two arguments; callers pass nullptr for unused ones.
    return evaluate_in_tab(*opened.connection, opened.tab, build_agent_call(op, a, b));
}

std::expected<void, std::string> click(const OpenedTab& opened, std::uint32_t i)
{
    auto point = call_agent(opened, "point", i, nullptr);
    if (!point)
        return fail_act(point.error());
    // Anything but an object with numeric x and y means the agent could not place item i.
    if (!point->is_object() || !point->contains("x") || !point->contains("y") || !(*point)["x"].is_number()
        || !(*point)["y"].is_number())
        return failure(BrowserError::not_found);
    const double x = (*point)["x"].get<double>();
    const double y = (*point)["y"].get<double>();
    struct MouseStep {
        const char* type;
        int buttons;
        bool count;
    };
    // Move, press (buttons 1, clickCount 1) and release are sent in this order; the loop stops at
    // the first failed send, so a failed press leaves no release sent.
    for (const MouseStep& step :
         {MouseStep{"mouseMoved", 0, false}, MouseStep{"mousePressed", 1, true}, MouseStep{"mouseReleased", 0, true}}) {
        Json params = Json::object();
        params["type"] = step.type;
        params["x"] = x;
        params["y"] = y;
        params["button"] = "left";
        params["buttons"] = step.buttons;
        if (step.count)
            params["clickCount"] = 1;
        auto sent =
            call_devtools(*opened.connection, "Input.dispatchMouseEvent", std::move(params), opened.tab.session_id);
        if (!sent)
            return fail_act(sent.error());
    }
    return {};
}

std::expected<void, std::string> perform(const OpenedTab& opened, const Act& act, const CommandWaits& waits)
{
    DevtoolsConnection& connection = *opened.connection;
    const std::string& session = opened.tab.session_id;
    switch (act.kind) {
    case ActKind::go: {
        // The connection's port is passed so a page cannot be pointed at the browser's own
        // DevTools endpoint; refusal happens before any DevTools call.
        if (!is_openable_url(act.url, connection.port()))
            return failure(BrowserError::not_openable);
        auto navigated = call_devtools(connection, "Page.navigate", Json{{"url", act.url}}, session);
        if (!navigated)
            return fail_act(navigated.error());
        // A navigate call that succeeded can still carry an errorText; only a non-empty string
        // counts as failure.
        if (navigated->is_object() && navigated->contains("errorText") && (*navigated)["errorText"].is_string()) {
            const std::string error = (*navigated)["errorText"].get<std::string>();
            if (!error.empty())
                return failure(FailedStage::navigate, first_chars(error, navigate_error_chars));
        }
        return {};
    }
    case ActKind::click: return click(opened, act.i);
    case ActKind::type: {
        // Text is inserted only after the agent answered "ok" to focusing item i.
        auto focused = expect_ok(call_agent(opened, "focus", act.i, nullptr));
        if (!focused)
            return focused;
        auto inserted = call_devtools(connection, "Input.insertText", Json{{"text", act.text}}, session);
        if (!inserted)
            return fail_act(inserted.error());
        // Enter is pressed only after the text was inserted.
        if (act.enter)
            return press_key(connection, session, "Enter");
        return {};
    }
    case ActKind::select: return expect_ok(call_agent(opened, "choose", act.i, act.option));
    case ActKind::scroll: {
        // For scroll and back only a transport failure counts; the agent's answer value is
        // ignored.
        auto scrolled = call_agent(opened, "scroll", act.down, nullptr);
        if (!scrolled)
            return fail_act(scrolled.error());
        return {};
    }
    case ActKind::back: {
        auto went = call_agent(opened, "back", nullptr, nullptr);
        if (!went)
            return fail_act(went.error());
        return {};
    }
    case ActKind::key:
        // An unknown key name is refused before anything is sent.
        if (!lookup_key(act.key))
            return failure(BrowserError::not_a_key);
        return press_key(connection, session, act.key);
    case ActKind::wait:
        // The sleep is capped by max_wait_act, 5000 ms by default: "ms": 60000 sleeps 5 s,
        // blocking this worker.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min<std::uint64_t>(act.ms, waits.max_wait_act.count())));
        return {};
    }
    return {};
}

// The debug line with every control character shown as a space.
std::string without_controls(std::string_view text)
{
    std::string line;
    for (char32_t c : code_points(text))
        append_utf8(line, is_control_char(c) ? U' ' : c);
    return line;
}

// The steps every browser command begins with: the session id checked ("bad_session", and
// nothing logged), the command's debug line written when it has one at this point, and the
// profile folder named (the resolver's failure rejects the call unchanged).
std::expected<std::filesystem::path, std::string> begin_command(const std::string& session, std::string_view line = {})
{
    // A bad session id fails before any debug line is written.
    if (!is_session_id(session))
        return failure(BrowserError::bad_session);
    if (!line.empty())
        write_debug_line(line);
    // The profile resolver's result, success or failure text, is returned unchanged.
    return resolve_profile_dir();
}

}  // namespace

bool is_openable_url(std::string_view text, std::optional<std::uint16_t> devtools_port)
{
    auto parsed = url::parse_url(text);
    if (!parsed)
        return false;
    if (!parsed->username.empty() || !parsed->password.empty())
        return false;
    // Only these two literal host spellings count as local, so plain http to any other form of the
    // loopback address is refused.
    const bool local = parsed->host && (*parsed->host == "127.0.0.1" || *parsed->host == "localhost");
    if (parsed->scheme != "https" && !(parsed->scheme == "http" && local))
        return false;
    // The local check does not depend on the scheme, so https to the DevTools port on a local host
    // is refused too; port_or_default covers addresses without an explicit port.
    if (local && devtools_port && parsed->port_or_default() == *devtools_port)
        return false;
    return true;
}

CommandResult desktop_browser_look(Browsers& browsers, const std::string& session, bool fresh,
                                   const CommandWaits& waits)
{
    auto profile = begin_command(session);
    if (!profile)
        return command_failure(std::move(profile.error()));
    // Every failure after the session check writes "browser look failed" before rejecting.
    const auto failed = [](std::string text) {
        write_debug_line("browser look failed");
        return command_failure(std::move(text));
    };
    auto opened = open_tab(*profile, session, browsers, fresh);
    if (!opened)
        return failed(std::move(opened.error()));
    // The page gets its readiness wait once, before the first try.
    wait_until_ready(*opened->connection, opened->tab, waits.ready);
    const std::string look = build_agent_call("look", nullptr, nullptr);
    std::string latest;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto result = evaluate_in_tab(*opened->connection, opened->tab, look);
        if (result && result->is_object()) {
            write_debug_line("browser look ok");
            return std::move(*result);
        }
        // A non-object answer is recorded as unreadable, a call failure keeps its own text.
        latest = result ? to_text(BrowserError::unreadable) : result.error();
        const bool tab_there = [&] {
            if (!opened->connection->alive())
                return false;
            auto ids = list_target_ids(*opened->connection);
            return ids && std::find(ids->begin(), ids->end(), opened->tab.target_id) != ids->end();
        }();
        // A dead connection or a tab no longer listed forgets the session's tab and ends at once
        // with tab_closed, without further tries.
        if (!tab_there) {
            forget_tab(browsers, *profile, session);
            return failed(to_text(BrowserError::tab_closed));
        }
        // The pause also follows the third try, just before the final failure.
        std::this_thread::sleep_for(waits.look_pause);
    }
    // Only browser_closed passes through; every other last failure becomes unreadable.
    return failed(latest == to_text(BrowserError::browser_closed) ? latest : to_text(BrowserError::unreadable));
}

CommandResult desktop_browser_act(Browsers& browsers, const std::string& session, const Act& act,
                                  const CommandWaits& waits)
{
    auto profile = begin_command(session);
    if (!profile)
        return command_failure(std::move(profile.error()));
    std::expected<void, std::string> outcome;
    auto opened = open_tab(*profile, session, browsers, false);
    if (!opened) {
        outcome = fail_act(opened.error());
    } else {
        outcome = perform(*opened, act, waits);
        // The settle pause and readiness wait follow only a successful act, so the next look sees
        // its effect.
        if (outcome) {
            std::this_thread::sleep_for(waits.act_settle);
            wait_until_ready(*opened->connection, opened->tab, waits.ready);
        }
    }
    // The debug line is written for every act, also when the tab could not be opened.
    write_debug_line(without_controls("browser act " + std::string(act_kind_name(act.kind)) + ": "
                                      + (outcome ? std::string("ok") : outcome.error())));
    // Failures of the act itself are reported inside the reply object; only begin_command rejects
    // the call.
    return act_reply(outcome);
}

CommandResult desktop_browser_front(Browsers& browsers, const std::string& session)
{
    auto profile = begin_command(session, "browser front");
    if (!profile)
        return command_failure(std::move(profile.error()));
    auto opened = open_tab(*profile, session, browsers, false);
    // No reachable tab is answered with false, not a rejection.
    if (!opened)
        return Json(false);
    DevtoolsConnection& connection = *opened->connection;
    const Json target{{"targetId", opened->tab.target_id}};
    // Restoring the window is attempted only when the window lookup succeeds; a missing windowId
    // is sent as null and setWindowBounds' result is ignored.
    if (auto window = call_devtools(connection, "Browser.getWindowForTarget", target)) {
        Json window_id = nullptr;
        if (window->is_object() && window->contains("windowId"))
            window_id = (*window)["windowId"];
        Json params = Json::object();
        params["windowId"] = window_id;
        params["bounds"] = Json{{"windowState", "normal"}};
        (void)call_devtools(connection, "Browser.setWindowBounds", std::move(params));
    }
    // Only a failed activation rejects the command; bringing the page to front below is attempted
    // and its result ignored.
    auto activated = call_devtools(connection, "Target.activateTarget", target);
    if (!activated)
        return command_failure(std::move(activated.error()));
    (void)call_devtools(connection, "Page.bringToFront", Json::object(), opened->tab.session_id);
    return Json(true);
}

CommandResult desktop_browser_close(Browsers& browsers, const std::string& session)
{
    auto profile = begin_command(session, "browser close");
    if (!profile)
        return command_failure(std::move(profile.error()));
    // The tab is closed only when it can be reached, and the close result is ignored.
    if (auto opened = open_tab(*profile, session, browsers, false))
        (void)call_devtools(*opened->connection, "Target.closeTarget", Json{{"targetId", opened->tab.target_id}});
    // The session's tab is forgotten whether or not the close was sent.
    forget_tab(browsers, *profile, session);
    return Json(nullptr);
}

}  // namespace qm::browser
