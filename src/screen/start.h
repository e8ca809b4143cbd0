#pragma once
// The signed start of a screen session: the server-signed offer is checked, the session begun,
// its threads, stop key, banner and watchdog set up, and the banner's answer awaited for at most
// the answer wait. Every failure after the session began ends it again as "failed".
//
// Threads: start_screen_session runs on a worker; the desktop steps (stop key, banner) are asked
// of the main thread in one step, and no lock is held while waiting.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

#include "screen/state.h"

namespace qm::screen {

inline constexpr std::size_t max_payload_bytes = 131072;
inline constexpr std::size_t max_signature_bytes = 512;

// The characters that are not control characters, at most 60, trimmed of white space.
std::string cut_viewer_name(std::string_view name);
// The ICE servers normalised ("urls" always a list), or none when the value breaks a rule.
std::optional<Json> check_ice_servers(const Json& value);

// A start's failure: a code and an optional detail.
struct StartFailure {
    ResultCode code = ResultCode::screen_failed;
    std::optional<ResultCode> detail;
};

struct CheckedStart {
    std::string id;
    std::string sdp;
    std::string viewer;
};
std::expected<CheckedStart, StartFailure> check_start_payload(Screen& screen, std::string_view key,
                                                              std::string_view payload, std::string_view signature,
                                                              std::uint64_t now_ms);

// A start that went through: the session's id and the banner's answer to the viewer's offer.
struct StartAnswer {
    std::string id;
    std::string sdp;
};
// The signed start's steps after the language: the payload and the ICE servers checked, the
// consent read, the session begun and set up, and the banner's answer awaited. Every failure
// after the session began ends it again as "failed".
std::expected<StartAnswer, StartFailure> start_screen_session(Desktop& app, Screen& screen, const std::string& payload,
                                                              const std::string& sig, const Json& ice_servers);

}  // namespace qm::screen
