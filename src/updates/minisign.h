#pragma once
// minisign public keys and signature files, checked with libsodium: the key id, the legacy "Ed"
// (signature over the bytes) and the "ED" (signature over their BLAKE2b-512 hash) algorithms,
// and the global signature that binds the trusted comment. Pure functions; any thread.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qm::updates {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the bytes
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " label
    std::array<std::uint8_t, 64> global_signature{};
};

// The key in its published text form: an "untrusted comment:" line, then the Base64 key line.
[[nodiscard]] std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view key_text);
// The same text, itself in standard Base64 (the form the build carries).
[[nodiscard]] std::expected<MinisignPublicKey, std::string>
read_minisign_public_key_base64(std::string_view base64_text);

// The four lines of a signature file (untrusted comment, signature, trusted comment, global
// signature); line ends may be "\n" or "\r\n", the last one optional.
[[nodiscard]] std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view file_text);

// Checks a signature file over the bytes against the key. Answers the trusted comment, which is
// only trustworthy after this succeeded. Failure texts are short English sentences and hold no
// signature material.
[[nodiscard]] std::expected<std::string, std::string>
verify_minisign(std::span<const std::uint8_t> bytes, std::string_view signature_file, const MinisignPublicKey& key);

// minisign's display form of a key id: 16 upper-case hexadecimal digits, last byte first.
std::string key_id_text(const MinisignKeyId& id);

}  // namespace qm::updates
