#pragma once
// Signing for the fuzz targets whose input must pass the server's signature to reach what comes
// after it: a fixed Ed25519 test key and the Base64 forms of payloads and signatures.
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace qm::fuzz {

inline std::string encode_base64(std::string_view bytes, int variant)
{
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    text.resize(std::strlen(text.c_str()));
    return text;
}

struct TestKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    std::string public_base64;
};

inline const TestKey& test_key()
{
    static const TestKey key = [] {
        TestKey k;
        QM_FUZZ_CHECK(sodium_init() >= 0);
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(7);
        crypto_sign_seed_keypair(k.public_key.data(), k.secret_key.data(), seed.data());
        k.public_base64 = encode_base64({reinterpret_cast<const char*>(k.public_key.data()), k.public_key.size()},
                                        sodium_base64_VARIANT_ORIGINAL);
        return k;
    }();
    return key;
}

inline std::string url_safe(std::string_view bytes, bool padded)
{
    return encode_base64(bytes, padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// The test key's signature of the bytes.
inline std::string sign(std::string_view payload)
{
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         test_key().secret_key.data());
    return signature;
}

}  // namespace qm::fuzz
