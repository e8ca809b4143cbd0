/*
 * Verifies instructions signed by a server. It decodes the Base64 key and the URL-safe payload and
 * signature, then checks the Ed25519 signature over the raw payload bytes. Only after that does it
 * read the payload as JSON and check its id and expiry. The id is admitted to the replay set last,
 * so a payload refused by an earlier check never uses up its id. The caller supplies the current
 * time (read_clock_ms) and the key (choose_verification_key).
 */
#include "core/signed_payload.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "config/build_settings.h"
#include "core/base64.h"
#include "core/strict_json.h"
#include "core/url.h"

namespace qm {
namespace {

std::optional<std::string> decode_url_safe(std::string_view text)
{
    // Padding is stripped, so padded and unpadded forms of the same text give the same bytes
    // through the unpadded decoder.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    return decode_base64(text, Base64Variant::url_safe_unpadded);
}

const unsigned char* bytes_of(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

bool verify_ed25519(std::string_view key, std::string_view payload, std::string_view signature)
{
    // A key or signature of the wrong length, an empty key included, is refused before libsodium
    // sees it.
    if (key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    // The function-local static runs sodium_init once, on the first call. If that fails, every
    // later signature is refused.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        return false;
    return crypto_sign_verify_detached(bytes_of(signature), bytes_of(payload), payload.size(), bytes_of(key)) == 0;
}

}  // namespace

const char* to_string(VerifyFailure failure)
{
    switch (failure) {
    case VerifyFailure::bad_encoding: return "bad_encoding";
    case VerifyFailure::bad_signature: return "bad_signature";
    case VerifyFailure::bad_claims: return "bad_claims";
    case VerifyFailure::expired: return "expired";
    case VerifyFailure::too_far_ahead: return "too_far_ahead";
    case VerifyFailure::replayed: return "replayed";
    }
    // Reached only for a value outside the enumerators.
    return "bad_claims";
}

bool ReplaySet::admit(const std::string& id, std::uint64_t exp_ms, std::uint64_t now_ms)
{
    return m_entries.with([&](Entries& entries) {
        // Expired entries are dropped first, so capacity frees up as time passes. For example, an
        // entry with exp 1000 is removed once now reaches 1000.
        std::erase_if(entries, [now_ms](const auto& entry) { return entry.second <= now_ms; });
        // While the set holds replay_set_capacity unexpired entries, every new id is refused as
        // replayed.
        if (entries.contains(id) || entries.size() >= replay_set_capacity)
            return false;
        entries.emplace(id, exp_ms);
        return true;
    });
}

std::size_t ReplaySet::size() const
{
    return m_entries.with([](const Entries& entries) { return entries.size(); });
}

std::expected<Json, VerifyFailure> verify_signed_payload(std::string_view key_base64, std::string_view payload,
                                                         std::string_view signature, std::uint64_t now_ms,
                                                         ReplaySet& replay)
{
    auto key = decode_base64(key_base64, Base64Variant::standard);
    if (!key)
        return std::unexpected(VerifyFailure::bad_encoding);
    auto payload_bytes = decode_url_safe(payload);
    if (!payload_bytes)
        return std::unexpected(VerifyFailure::bad_encoding);
    auto signature_bytes = decode_url_safe(signature);
    if (!signature_bytes)
        return std::unexpected(VerifyFailure::bad_encoding);

    // The signature is checked before a single byte of the payload is parsed.
    if (!verify_ed25519(*key, *payload_bytes, *signature_bytes))
        return std::unexpected(VerifyFailure::bad_signature);

    // With keep_last, a repeated member name takes its last value, so a payload with two "exp"
    // members is judged by the later one.
    auto value = json::read_json(*payload_bytes, {.duplicates = json::Duplicates::keep_last});
    if (!value || !value->is_object())
        return std::unexpected(VerifyFailure::bad_claims);
    auto id = value->find("id");
    if (id == value->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return std::unexpected(VerifyFailure::bad_claims);
    // The strict reader gives the unsigned kind only to numbers written without sign, fraction
    // or exponent that fit 64 bits.
    auto exp = value->find("exp");
    if (exp == value->end() || !exp->is_number_unsigned())
        return std::unexpected(VerifyFailure::bad_claims);
    const std::uint64_t exp_ms = exp->get<std::uint64_t>();
    if (exp_ms <= now_ms)
        return std::unexpected(VerifyFailure::expired);
    // The subtraction cannot wrap, because exp_ms > now_ms here. With now 1000, exp 901000 passes
    // (difference 900000), while exp 901001 is too_far_ahead.
    if (exp_ms - now_ms > signed_payload_horizon_ms)
        return std::unexpected(VerifyFailure::too_far_ahead);
    if (!replay.admit(id->get<std::string>(), exp_ms, now_ms))
        return std::unexpected(VerifyFailure::replayed);
    return std::move(*value);
}

std::uint64_t read_clock_ms()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 reads as 0 instead of wrapping in the unsigned cast.
    if (since_epoch.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string choose_verification_key(std::string_view origin)
{
    // Trailing slashes are ignored, so the origin written with one or more "/" still matches.
    while (!origin.empty() && origin.back() == '/')
        origin.remove_suffix(1);
    if (origin == url::app_origin_text())
        return std::string(build::server_key_base64);
    // This empty key fails the length check in verify_ed25519, so the payload is refused as
    // bad_signature.
    return {};
}

}  // namespace qm
