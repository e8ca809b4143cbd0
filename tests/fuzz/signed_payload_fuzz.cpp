// Signed payloads. Half the inputs give key, payload and signature as raw texts; the other half
// give a payload text that is signed properly with a fixed test key, so that the checks after the
// signature (claims, expiry, replay) are reached. No signature but the real one may pass, a
// properly signed payload is never refused for its encoding or signature, and an accepted payload
// meets every claim and is refused when it comes again.
#include "fuzz_support.h"
#include "signing_support.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <string>

#include "core/signed_payload.h"

namespace {

using qm::fuzz::sign;
using qm::fuzz::test_key;
using qm::fuzz::url_safe;

std::string encode(std::string_view bytes, int variant)
{
    return qm::fuzz::encode_base64(bytes, variant);
}

std::optional<std::string> url_safe_decode(std::string_view text)
{
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING)
        != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// A lenient decoder (any trailing bits, no padding rules) whose output, encoded again in the
// canonical form, must give back the text exactly when the text is canonical Base64.
std::optional<std::string> lenient_decode(std::string_view text, std::string_view alphabet)
{
    std::string bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const std::size_t at = alphabet.find(c);
        if (at == std::string_view::npos)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

bool canonical_url_safe(std::string_view text)
{
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    const auto bytes = lenient_decode(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    return bytes && encode(*bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING) == text;
}

bool canonical_standard(std::string_view text)
{
    std::string_view body = text;
    for (int i = 0; i < 2 && !body.empty() && body.back() == '='; ++i)
        body.remove_suffix(1);
    const auto bytes = lenient_decode(body, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    return bytes && encode(*bytes, sodium_base64_VARIANT_ORIGINAL) == text;
}

std::uint64_t read_now(qm::fuzz::InputReader& input)
{
    std::uint64_t now = 0;
    for (int i = 0; i < 8; ++i)
        now = (now << 8) | input.byte();
    return now;
}

void check_accepted(const qm::Json& value, std::uint64_t now)
{
    QM_FUZZ_CHECK(value.is_object());
    const auto id = value.find("id");
    QM_FUZZ_CHECK(id != value.end() && id->is_string() && !id->get_ref<const std::string&>().empty());
    const auto exp = value.find("exp");
    QM_FUZZ_CHECK(exp != value.end() && exp->is_number_unsigned());
    const auto exp_ms = exp->get<std::uint64_t>();
    QM_FUZZ_CHECK(exp_ms > now && exp_ms - now <= qm::signed_payload_horizon_ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qm::fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();
    const std::uint64_t now = read_now(input);
    qm::ReplaySet replay;

    if ((mode & 1) == 0) {
        const std::string_view key_text = input.part('\n');
        const std::string_view payload = input.part('\n');
        const std::string_view signature = input.rest();
        const std::string_view key = (mode & 2) ? std::string_view(test_key().public_base64) : key_text;
        auto result = qm::verify_signed_payload(key, payload, signature, now, replay);
        const bool canonical = canonical_standard(key) && canonical_url_safe(payload) && canonical_url_safe(signature);
        QM_FUZZ_CHECK(canonical == (result || result.error() != qm::VerifyFailure::bad_encoding));
        if (result && key == test_key().public_base64) {
            // Only the real signature of these payload bytes can pass under the test key.
            const auto payload_bytes = url_safe_decode(payload);
            const auto signature_bytes = url_safe_decode(signature);
            QM_FUZZ_CHECK(payload_bytes && signature_bytes);
            QM_FUZZ_CHECK(*signature_bytes == sign(*payload_bytes));
        }
        if (result)
            check_accepted(*result, now);
        return 0;
    }

    // A payload signed with the test key, in either URL-safe form.
    const std::string_view payload = input.rest();
    const bool padded = (mode & 2) != 0;
    const std::string payload_text = url_safe(payload, padded);
    std::string signature = sign(payload);

    auto result =
        qm::verify_signed_payload(test_key().public_base64, payload_text, url_safe(signature, padded), now, replay);
    if (!result) {
        QM_FUZZ_CHECK(result.error() != qm::VerifyFailure::bad_encoding);
        QM_FUZZ_CHECK(result.error() != qm::VerifyFailure::bad_signature);
    } else {
        check_accepted(*result, now);
        auto again =
            qm::verify_signed_payload(test_key().public_base64, payload_text, url_safe(signature, padded), now, replay);
        QM_FUZZ_CHECK(!again && again.error() == qm::VerifyFailure::replayed);
    }

    // One changed bit anywhere in the signature is a bad signature.
    signature[mode % signature.size()] ^= static_cast<char>(1u << (mode % 8));
    qm::ReplaySet fresh;
    auto forged =
        qm::verify_signed_payload(test_key().public_base64, payload_text, url_safe(signature, padded), now, fresh);
    QM_FUZZ_CHECK(!forged && forged.error() == qm::VerifyFailure::bad_signature);
    return 0;
}
