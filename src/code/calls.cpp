/*
 * Turns a verified signed payload into a CodeCall and keeps the registry of running calls.
 * register_code_call and stop_code_call meet under the lock of code.calls. A stop for an id that
 * is not yet running is parked in early_stops for early_stop_life and used up when a call with
 * that id registers, so a stop that arrives first still takes effect. CallGuard and SessionGuard
 * are move-only owners whose release, by hand or by destructor, undoes the registration or claim
 * once.
 */
#include "code/calls.h"

#include <algorithm>
#include <utility>

#include "core/ids.h"

namespace qm::code {

namespace {

std::string text_member(const Json& object, const char* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return {};
    return found->get<std::string>();
}

// A stop made at time t lapses at t + 120 s.
bool is_live(const EarlyStop& stop, SteadyTime now)
{
    return now - stop.at < early_stop_life;
}

void prune_early_stops(std::deque<EarlyStop>& stops, SteadyTime now)
{
    std::erase_if(stops, [&](const EarlyStop& stop) { return !is_live(stop, now); });
}

}  // namespace

bool is_tool_name(std::string_view name)
{
    return std::find(tool_names.begin(), tool_names.end(), name) != tool_names.end();
}

std::expected<CodeCall, VerifyFailure> read_signed_code_call(Code& code, std::string_view key, std::string_view payload,
                                                             std::string_view sig, std::uint64_t now_ms)
{
    // The payload is verified with code.seen_calls as the replay set before any member is read,
    // and a failure passes through unchanged.
    auto verified = verify_signed_payload(key, payload, sig, now_ms, code.seen_calls);
    if (!verified)
        return std::unexpected(verified.error());
    const Json& object = *verified;
    CodeCall call;
    if (auto args = object.find("args"); args != object.end() && args->is_object())
        call.args = *args;
    call.id = text_member(object, "id");
    call.session = text_member(object, "session");
    call.folder = text_member(object, "folder");
    call.tool = text_member(object, "tool");
    return call;
}

bool check_call_id(std::string_view id)
{
    // A size of 11 to 43 with the "cc_" prefix leaves 8 to 40 characters for check_plain_id, which
    // answers true for a text it refuses, hence the negation.
    if (id.size() < 11 || id.size() > 43 || !id.starts_with("cc_"))
        return false;
    return !check_plain_id(id.substr(3));
}

bool check_folder_id(std::string_view id)
{
    // "fab12cd34" passes; "Fab12cd34" and "fAB12cd34" do not.
    if (id.size() != 9 || id[0] != 'f')
        return false;
    return std::all_of(id.begin() + 1, id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool check_session_id(std::string_view id)
{
    return !id.empty() && id.size() <= 64 && !check_plain_id(id);
}

CallGuard::CallGuard(Code& code, std::string call_id, StopFlag stop)
    : m_code(&code),
      m_call_id(std::move(call_id)),
      m_stop(std::move(stop))
{}

// The source's code pointer is nulled so its destructor releases nothing, and the stop flag is
// copied so both still share it.
CallGuard::CallGuard(CallGuard&& other) noexcept
    : m_code(std::exchange(other.m_code, nullptr)),
      m_call_id(std::move(other.m_call_id)),
      m_stop(other.m_stop)
{}

CallGuard::~CallGuard()
{
    release();
}

void CallGuard::release()
{
    Code* code = std::exchange(m_code, nullptr);
    if (!code)
        return;
    auto calls = code->calls.lock();
    auto found = calls->running.find(m_call_id);
    // A newer call with the same id has its own flag: leave its entry alone.
    if (found != calls->running.end() && found->second.stop == m_stop)
        calls->running.erase(found);
}

SessionGuard::SessionGuard(Code& code, std::string session) : m_code(&code), m_session(std::move(session)) {}

SessionGuard::SessionGuard(SessionGuard&& other) noexcept
    : m_code(std::exchange(other.m_code, nullptr)),
      m_session(std::move(other.m_session))
{}

SessionGuard::~SessionGuard()
{
    release();
}

void SessionGuard::release()
{
    Code* code = std::exchange(m_code, nullptr);
    if (code)
        code->busy_sessions.lock()->erase(m_session);
}

CallGuard register_code_call(Code& code, std::string call_id, std::string folder_id, SteadyTime now)
{
    // The flag is shared by the registry entry and the returned guard.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        auto calls = code.calls.lock();
        // Expired stops are pruned first, so a stop older than 120 s cannot stop this call.
        prune_early_stops(calls->early_stops, now);
        auto waiting = std::find_if(calls->early_stops.begin(), calls->early_stops.end(),
                                    [&](const EarlyStop& early) { return early.call_id == call_id; });
        if (waiting != calls->early_stops.end()) {
            calls->early_stops.erase(waiting);
            stop->exchange(true);
        }
        // This replaces an entry left by an earlier call of the same id. That call's guard then
        // finds a different flag and leaves this entry in place.
        calls->running.insert_or_assign(call_id, Running{std::move(folder_id), stop});
    }
    return CallGuard(code, std::move(call_id), std::move(stop));
}

bool tool_claims_session(std::string_view tool)
{
    return tool == "run" || tool == "undo" || tool == "end";
}

std::optional<SessionGuard> claim_run_session(Code& code, std::string session)
{
    // insert fails for a session already present, so a second claim reads as busy.
    if (!code.busy_sessions.lock()->insert(session).second)
        return std::nullopt;
    return SessionGuard(code, std::move(session));
}

bool stop_code_call(Code& code, std::string_view call_id, SteadyTime now)
{
    // The form matters only when no running call matches, since a running call is stopped whatever
    // its id looks like.
    bool valid_form = check_call_id(call_id);
    auto calls = code.calls.lock();
    if (auto found = calls->running.find(std::string(call_id)); found != calls->running.end()) {
        found->second.stop->exchange(true);
        return true;
    }
    if (!valid_form)
        return false;
    prune_early_stops(calls->early_stops, now);
    // At 64 parked stops the oldest is evicted to make room.
    if (calls->early_stops.size() >= max_early_stops)
        calls->early_stops.pop_front();
    calls->early_stops.push_back(EarlyStop{std::string(call_id), now});
    return false;
}

std::size_t stop_folder_calls(Code& code, std::string_view folder_id)
{
    auto calls = code.calls.lock();
    std::size_t count = 0;
    for (auto& [id, running] : calls->running) {
        if (running.folder == folder_id) {
            running.stop->exchange(true);
            ++count;
        }
    }
    return count;
}

Json build_code_reply(const CodeResult<Json>& outcome)
{
    Json reply = Json::object();
    if (outcome) {
        reply["ok"] = true;
        reply["value"] = *outcome;
        return reply;
    }
    reply["ok"] = false;
    reply["code"] = to_string(outcome.error().code);
    // detail is written only when the error carries one.
    if (outcome.error().detail)
        reply["detail"] = to_string(*outcome.error().detail);
    return reply;
}

}  // namespace qm::code
