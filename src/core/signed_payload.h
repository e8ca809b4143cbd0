#pragma once
// Instructions signed by the web application's server (coding calls, screen-sharing starts):
// Ed25519 over the payload's bytes, an expiry at most 15 minutes ahead, and a replay set per
// caller so that each payload is used once.
// verify_signed_payload is safe on any thread; a ReplaySet is shared by its owner's threads and
// guards itself with its own lock.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/guarded.h"
#include "core/json.h"

namespace qm {

// The reasons for a refusal, in the order in which they are tested.
enum class VerifyFailure { bad_encoding, bad_signature, bad_claims, expired, too_far_ahead, replayed };

const char* to_string(VerifyFailure failure);

inline constexpr std::uint64_t signed_payload_horizon_ms = 900000;
inline constexpr std::size_t replay_set_capacity = 4096;

// Payload ids seen, each with its payload's "exp" (ms since 1970). Never stored on disk.
// Unlike the shell's other locks, an exception escaping while this lock is held does not poison
// it: the set is used as it stands.
class ReplaySet {
public:
    // Drops the entries whose exp <= now; then refuses (false) an id still present or a set that
    // holds replay_set_capacity entries; otherwise records the id and answers true. One step under
    // the lock, so two payloads with the same id can never both pass.
    bool admit(const std::string& id, std::uint64_t exp_ms, std::uint64_t now_ms);
    std::size_t size() const;

private:
    using Entries = std::unordered_map<std::string, std::uint64_t>;
    mutable Guarded<Entries, AfterFailedHolder::use_as_is> m_entries;
};

// Checks, in order: the key is canonical standard Base64; payload and signature are URL-safe
// Base64 (trailing "=" ignored); the Ed25519 signature over the payload bytes (before any
// parsing); the payload is a JSON object with a non-empty string "id" and an "exp" written as a
// plain unsigned integer; now < exp <= now + 900000; the id is new to the replay set.
// Returns the payload's JSON value, members as they came.
[[nodiscard]] std::expected<Json, VerifyFailure> verify_signed_payload(std::string_view key_base64,
                                                                       std::string_view payload,
                                                                       std::string_view signature, std::uint64_t now_ms,
                                                                       ReplaySet& replay);

// The wall clock in ms since 1970-01-01 UTC (0 before then).
std::uint64_t read_clock_ms();

// The verification key for an origin: the web application's server key for its compiled-in
// origin (trailing "/" ignored). The build carries no key for any other origin, so another origin
// gets the empty text, which verifies nothing (bad_signature).
std::string choose_verification_key(std::string_view origin);

}  // namespace qm
