#include "core/signed_payload.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/build_settings.h"
#include "core/strict_json.h"
#include "core/url.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

constexpr std::uint64_t now = 1'800'000'000'000;

std::string base64(std::string_view bytes, int variant)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string url_safe(std::string_view bytes)
{
    return base64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// Signs with the openssl command-line tool and the test server's private key, so that the
// verifier is checked against an independent Ed25519 implementation. Returns the raw signature.
std::string openssl_sign(std::string_view payload)
{
    test::TempDir dir;
    test::write_file(dir.path() / "payload", payload);
    const std::string command = "openssl pkeyutl -sign -rawin -inkey '"
        + (test::source_dir() / "keys/server-test.pem").string() + "' -in '" + (dir.path() / "payload").string()
        + "' -out '" + (dir.path() / "sig").string() + "'";
    if (std::system(command.c_str()) != 0)
        ADD_FAILURE() << "openssl failed";
    return test::read_file(dir.path() / "sig");
}

struct Signed {
    std::string payload;  // URL-safe Base64 without padding
    std::string sig;
};

Signed sign(std::string_view json)
{
    return {url_safe(json), url_safe(openssl_sign(json))};
}

std::string claims(std::string_view id, std::uint64_t exp)
{
    return R"({"id":")" + std::string(id) + R"(","exp":)" + std::to_string(exp) + R"(,"tool":"list"})";
}

std::string key()
{
    return std::string(build::server_key_base64);
}

TEST(SignedPayload, AcceptsWithOrWithoutPaddingAndReturnsTheObject)
{
    for (bool padded : {false, true}) {
        SCOPED_TRACE(padded);
        const std::string json = claims(padded ? "padded-1" : "bare-1", now + 1000);
        const std::string raw_sig = openssl_sign(json);
        const int variant = padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
        ReplaySet replay;
        auto value = verify_signed_payload(key(), base64(json, variant), base64(raw_sig, variant), now, replay);
        ASSERT_TRUE(value) << to_string(value.error());
        EXPECT_EQ(qm::json::write_compact(*value), json);  // members as they came, in order
    }
}

TEST(SignedPayload, EncodingFailures)
{
    // Find a payload whose URL-safe encoding uses both "-" and "_" (then written with "+" and "/")
    // and ends in a partial group.
    std::string json;
    for (int pad = 0; pad < 64; ++pad) {
        json = R"({"id":"enc","exp":)" + std::to_string(now + 1000) + R"(,"x":")" + std::string(pad, '~') + "?>\"}";
        std::string encoded = url_safe(json);
        if (encoded.find('-') != std::string::npos && encoded.find('_') != std::string::npos && json.size() % 3 != 0)
            break;
    }
    const Signed good = sign(json);
    std::string standard = good.payload;
    for (char& c : standard)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    ASSERT_NE(standard, good.payload);

    const std::string key_without_padding = key().substr(0, key().size() - 1);
    std::string key_with_trailing_bits = key();
    key_with_trailing_bits[key_with_trailing_bits.size() - 2] ^= 1;  // a non-zero unused bit
    // The last symbol of a payload whose length is not a multiple of 3 has unused bits.
    ASSERT_NE(good.payload.size() % 4, 0u);
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string payload_with_trailing_bits = good.payload;
    payload_with_trailing_bits.back() = alphabet[alphabet.find(payload_with_trailing_bits.back()) ^ 1];

    // A byte above ASCII in place of "_": libsodium alone would read it as that symbol. Four "?"
    // in a row always give one "_" (six one-bits) in the encoding.
    const Signed questions = sign(R"({"id":"high","exp":)" + std::to_string(now + 1000) + R"(,"x":"????"})");
    std::string payload_with_high_byte = questions.payload;
    ASSERT_NE(payload_with_high_byte.find('_'), std::string::npos);
    payload_with_high_byte[payload_with_high_byte.find('_')] = '\xff';

    std::string one_symbol_too_many = good.payload;
    while (one_symbol_too_many.size() % 4 != 1)
        one_symbol_too_many += 'A';

    struct Case {
        const char* name;
        std::string key, payload, sig;
    };
    const Case cases[] = {
        {"standard alphabet payload", key(), standard, good.sig},
        {"inner padding", key(), good.payload.substr(0, 4) + "=" + good.payload.substr(4), good.sig},
        {"white space", key(), good.payload + " ", good.sig},
        {"payload with non-zero trailing bits", key(), payload_with_trailing_bits, good.sig},
        {"payload of 4n+1 symbols", key(), one_symbol_too_many, good.sig},
        {"payload with a byte above ASCII", key(), payload_with_high_byte, questions.sig},
        {"signature not Base64", key(), good.payload, "***"},
        {"key without padding", key_without_padding, good.payload, good.sig},
        {"key in URL-safe form", base64(std::string(32, '\xfb'), sodium_base64_VARIANT_URLSAFE), good.payload,
         good.sig},
        {"key with non-zero trailing bits", key_with_trailing_bits, good.payload, good.sig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplaySet replay;
        auto value = verify_signed_payload(c.key, c.payload, c.sig, now, replay);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error(), VerifyFailure::bad_encoding);
    }
}

TEST(SignedPayload, SignatureIsCheckedBeforeTheClaims)
{
    const std::string json = claims("tamper", now + 1000);
    const Signed good = sign(json);
    std::string tampered_json = json;
    tampered_json[tampered_json.find("list")] = 'L';
    const Signed not_json = sign("not json at all");
    const std::string other_key = base64(std::string(32, '\x01'), sodium_base64_VARIANT_ORIGINAL);

    struct Case {
        const char* name;
        std::string key, payload, sig;
    };
    const Case cases[] = {
        {"tampered payload", key(), url_safe(tampered_json), good.sig},
        {"signature of another payload", key(), good.payload, not_json.sig},
        {"short signature", key(), good.payload, good.sig.substr(0, 40)},
        {"another key", other_key, good.payload, good.sig},
        {"empty key", "", good.payload, good.sig},
        {"key of 31 bytes", base64(std::string(31, 'k'), sodium_base64_VARIANT_ORIGINAL), good.payload, good.sig},
        // Unsigned garbage that is not JSON still fails on its signature, never on parsing.
        {"unsigned garbage", key(), url_safe("[[[[[["), good.sig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplaySet replay;
        auto value = verify_signed_payload(c.key, c.payload, c.sig, now, replay);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error(), VerifyFailure::bad_signature);
        EXPECT_EQ(replay.size(), 0u);
    }
}

TEST(SignedPayload, ClaimsTable)
{
    const std::string soon = std::to_string(now + 1000);
    struct Case {
        std::string json;
        std::optional<VerifyFailure> failure;
    };
    const Case cases[] = {
        {"not json", VerifyFailure::bad_claims},
        {R"([{"id":"a","exp":)" + soon + "}]", VerifyFailure::bad_claims},
        {R"({"exp":)" + soon + "}", VerifyFailure::bad_claims},
        {R"({"id":"","exp":)" + soon + "}", VerifyFailure::bad_claims},
        {R"({"id":7,"exp":)" + soon + "}", VerifyFailure::bad_claims},
        {R"({"id":"a"})", VerifyFailure::bad_claims},
        {R"({"id":"a","exp":1e3})", VerifyFailure::bad_claims},
        {R"({"id":"a","exp":)" + soon + ".0}", VerifyFailure::bad_claims},
        {R"({"id":"a","exp":-5})", VerifyFailure::bad_claims},
        {R"({"id":"a","exp":"5"})", VerifyFailure::bad_claims},
        {R"({"id":"a","exp":18446744073709551616})", VerifyFailure::bad_claims},
        {R"({"id":"a","exp":)" + soon + "} x", VerifyFailure::bad_claims},
        {"\xEF\xBB\xBF"
         R"({"id":"a","exp":)"
             + soon + "}",
         VerifyFailure::bad_claims},
        {claims("a", now), VerifyFailure::expired},
        {claims("a", now - 1), VerifyFailure::expired},
        {claims("a", 0), VerifyFailure::expired},
        {claims("a", now + 900000), std::nullopt},
        {claims("a", now + 900001), VerifyFailure::too_far_ahead},
        {R"({"id":"a","exp":18446744073709551615})", VerifyFailure::too_far_ahead},
        {" \n" + claims("a", now + 1) + "\t ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Signed s = sign(c.json);
        ReplaySet replay;
        auto value = verify_signed_payload(key(), s.payload, s.sig, now, replay);
        if (c.failure) {
            ASSERT_FALSE(value);
            EXPECT_EQ(to_string(value.error()), std::string(to_string(*c.failure)));
            EXPECT_EQ(replay.size(), 0u);
        } else {
            EXPECT_TRUE(value) << to_string(value.error());
            EXPECT_EQ(replay.size(), 1u);
        }
    }
}

TEST(SignedPayload, ReplayedWithinItsLifetimeOnly)
{
    const Signed first = sign(claims("once", now + 5000));
    ReplaySet replay;
    EXPECT_TRUE(verify_signed_payload(key(), first.payload, first.sig, now, replay));
    auto again = verify_signed_payload(key(), first.payload, first.sig, now + 10, replay);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), VerifyFailure::replayed);

    // Once the first payload has expired, the same id in a new payload passes.
    const Signed second = sign(claims("once", now + 9000));
    EXPECT_FALSE(verify_signed_payload(key(), second.payload, second.sig, now + 4999, replay));
    EXPECT_TRUE(verify_signed_payload(key(), second.payload, second.sig, now + 5000, replay));
}

TEST(SignedPayload, FullReplaySetRefusesUntilAnEntryExpires)
{
    ReplaySet replay;
    for (std::size_t i = 0; i < replay_set_capacity; ++i)
        ASSERT_TRUE(replay.admit("fill-" + std::to_string(i), now + 100 + (i == 0 ? 0 : 500), now));
    const Signed fresh = sign(claims("fresh", now + 2000));
    auto refused = verify_signed_payload(key(), fresh.payload, fresh.sig, now + 50, replay);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), VerifyFailure::replayed);
    EXPECT_EQ(replay.size(), replay_set_capacity);
    // "fill-0" expires at now + 100: it is dropped before the count is taken.
    EXPECT_TRUE(verify_signed_payload(key(), fresh.payload, fresh.sig, now + 100, replay));
    EXPECT_EQ(replay.size(), replay_set_capacity);
}

TEST(SignedPayload, ConcurrentUsesOfOnePayloadPassOnce)
{
    const Signed s = sign(claims("race", now + 1000));
    ReplaySet replay;
    std::atomic<int> passed = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (verify_signed_payload(key(), s.payload, s.sig, now, replay))
                ++passed;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(passed, 1);
}

TEST(VerificationKey, ChosenByOrigin)
{
    const std::string origin = url::app_origin_text();
    EXPECT_EQ(choose_verification_key(origin), key());
    EXPECT_EQ(choose_verification_key(origin + "/"), key());
    EXPECT_EQ(choose_verification_key(origin + "///"), key());
    EXPECT_EQ(choose_verification_key("https://evil.example"), "");
    EXPECT_EQ(choose_verification_key(origin + ".evil.example"), "");
    EXPECT_EQ(choose_verification_key(""), "");
}

TEST(Clock, ReadsMillisecondsSinceTheEpoch)
{
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::uint64_t ms = read_clock_ms();
    EXPECT_GE(ms, static_cast<std::uint64_t>(before));
    EXPECT_LT(ms, static_cast<std::uint64_t>(before) + 5000);
}

}  // namespace
}  // namespace qm
