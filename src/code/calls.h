#pragma once
// Coding calls: reading a server-signed call, the forms of its ids, the registry of running
// calls with their stop flags (and stops that came before their call), the per-session claim of
// "run", "undo" and "end", and the reply object.
//
// Threads: every function may run on any thread. The registry's lock is held only inside these
// functions, for one lookup or insert; nothing here waits.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "code/errors.h"
#include "code/state.h"
#include "core/json.h"
#include "core/signed_payload.h"

namespace qm::code {

using SteadyTime = std::chrono::steady_clock::time_point;

// The eleven tools, in table order.
inline constexpr std::array<std::string_view, 11> tool_names = {"start", "list",    "read", "search", "write", "edit",
                                                                "run",   "changes", "undo", "git",    "end"};
bool is_tool_name(std::string_view name);

inline constexpr std::size_t max_early_stops = 64;
inline constexpr std::chrono::seconds early_stop_life{120};

// The call as read from a verified payload; no form is checked here.
struct CodeCall {
    std::string id;
    std::string session;
    std::string folder;
    std::string tool;
    Json args = Json::object();
};

// Verifies the signed payload against the coding calls' replay set and reads the call: "id",
// "session", "folder" and "tool" as texts (anything but a string reads as ""), "args" as an
// object (anything but an object reads as {}).
[[nodiscard]] std::expected<CodeCall, VerifyFailure> read_signed_code_call(Code& code, std::string_view key,
                                                                           std::string_view payload,
                                                                           std::string_view sig, std::uint64_t now_ms);

// "cc_" and 8 to 40 ASCII letters, digits, '-' or '_'.
bool check_call_id(std::string_view id);
// "f" and 8 of 'a'..'z', '0'..'9'.
bool check_folder_id(std::string_view id);
// 1 to 64 ASCII letters, digits, '-' or '_'.
bool check_session_id(std::string_view id);

// A call's registration: while it lives the call is in the registry and can be stopped; its
// destruction removes the call's own entry (never a newer call that reused the id).
class CallGuard {
public:
    CallGuard(Code& code, std::string call_id, StopFlag stop);
    CallGuard(CallGuard&& other) noexcept;
    CallGuard& operator=(CallGuard&&) = delete;
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    ~CallGuard();

    const StopFlag& stop() const { return m_stop; }
    bool stopped() const { return m_stop->load(); }
    // Removes the registration now (the destructor then does nothing).
    void release();

private:
    Code* m_code;
    std::string m_call_id;
    StopFlag m_stop;
};

// A session's claim for a tool that must not overlap a run of the same session; its destruction
// gives the session back.
class SessionGuard {
public:
    SessionGuard(Code& code, std::string session);
    SessionGuard(SessionGuard&& other) noexcept;
    SessionGuard& operator=(SessionGuard&&) = delete;
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    ~SessionGuard();
    void release();

private:
    Code* m_code;
    std::string m_session;
};

// Registers a call: a new stop flag, set at once when a live early stop for the id was waiting
// (that stop is used up). One step under the registry's lock.
[[nodiscard]] CallGuard register_code_call(Code& code, std::string call_id, std::string folder_id,
                                           SteadyTime now = std::chrono::steady_clock::now());
// The tools that claim their session while they run: "run", and "undo" and "end", which would
// otherwise change the folder or drop the checkpoint under the session's own command. A second
// claim of a claimed session is "busy"; the other tools are never held back.
bool tool_claims_session(std::string_view tool);
// Claims the session; nullopt when a claiming tool of the session is in progress ("busy").
[[nodiscard]] std::optional<SessionGuard> claim_run_session(Code& code, std::string session);
// desktop_code_stop: sets the stop flag of the running call with this id and answers true; else
// remembers the stop for 120 s (at most 64, oldest dropped) when the id has the call id form,
// and answers false.
bool stop_code_call(Code& code, std::string_view call_id, SteadyTime now = std::chrono::steady_clock::now());
// Sets the stop flag of every running call of the folder; answers how many.
std::size_t stop_folder_calls(Code& code, std::string_view folder_id);

// {"ok": true, "value": v}, {"ok": false, "code": c} or {"ok": false, "code": c, "detail": d}.
Json build_code_reply(const CodeResult<Json>& outcome);

}  // namespace qm::code
