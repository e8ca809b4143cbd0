/*
 * Parses minisign public keys and signature files and checks signatures with libsodium's Ed25519
 * and BLAKE2b. split_lines breaks the text into lines. Each Base64 line is decoded and cut at
 * fixed offsets: two algorithm bytes, an eight-byte key id, then the key or the signature.
 * verify_minisign parses the signature file and compares key ids. It then checks the signature
 * over the bytes or over their hash, and next the global signature over the signature and the
 * trusted comment. It returns the comment only when both checks hold.
 */
#include "updates/minisign.h"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "core/base64.h"

namespace qm::updates {
namespace {

constexpr std::string_view untrusted_label = "untrusted comment:";
constexpr std::string_view trusted_label = "trusted comment: ";
// One text shared by every structural failure of a signature file.
constexpr std::string_view not_minisign = "the update signature is not in minisign's format";

bool ensure_sodium()
{
    // sodium_init returns 0 when it initialises and 1 when it has already run; both are success,
    // and -1 is failure. The static keeps the outcome for the whole process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits into lines on "\n", dropping a "\r" before it and one empty line after the last end.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    // Examples: "a\r\nb\n" gives "a" and "b"; "a\n\n" gives "a" and one empty line, which then
    // fails the line counts of the callers; empty text gives no lines.
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::string key_id_text(const MinisignKeyId& id)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // Walking in reverse puts the last byte first: a key id whose last byte is 0x3C starts with
    // "3C".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        text += digits[*it >> 4];
        text += digits[*it & 0xF];
    }
    return text;
}

std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view key_text)
{
    auto lines = split_lines(key_text);
    // The comment line is optional. What remains must be exactly one line, so extra text or an
    // extra blank line after the key line is refused.
    if (!lines.empty() && lines.front().starts_with(untrusted_label))
        lines.erase(lines.begin());
    if (lines.size() != 1)
        return std::unexpected("the update trust key is not a minisign public key");
    auto raw = decode_base64(lines.front(), Base64Variant::standard);
    // The 42 bytes are the algorithm "Ed", the 8-byte key id and the 32-byte Ed25519 key, copied
    // from offsets 2 and 10.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected("the update trust key is not a minisign public key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<MinisignPublicKey, std::string> read_minisign_public_key_base64(std::string_view base64_text)
{
    // The outer Base64 decodes to the key file's text, which is then parsed in its text form.
    auto text = decode_base64(base64_text, Base64Variant::standard);
    if (!text)
        return std::unexpected("the update trust key is not Base64");
    return read_minisign_public_key(*text);
}

std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view file_text)
{
    auto lines = split_lines(file_text);
    // The trusted label includes its trailing blank, so a line "trusted comment:" without the
    // blank fails.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_label) || !lines[2].starts_with(trusted_label))
        return std::unexpected(std::string(not_minisign));
    auto sig = decode_base64(lines[1], Base64Variant::standard);
    auto global = decode_base64(lines[3], Base64Variant::standard);
    // The 74 bytes are 2 algorithm bytes, the 8-byte key id and the 64-byte signature; the global
    // line holds only a 64-byte signature.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return std::unexpected(std::string(not_minisign));

    MinisignSignature out;
    // The second byte is case-sensitive: "Ed" signs the bytes as they are, and "ED" signs their
    // hash.
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
        out.prehashed = false;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
        out.prehashed = true;
    else
        return std::unexpected("the update signature uses an unknown algorithm");
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    out.trusted_comment = std::string(lines[2].substr(trusted_label.size()));
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

std::expected<std::string, std::string> verify_minisign(std::span<const std::uint8_t> bytes,
                                                        std::string_view signature_file, const MinisignPublicKey& key)
{
    if (!ensure_sodium())
        return std::unexpected("the signature library could not start");
    auto sig = read_minisign_signature(signature_file);
    if (!sig)
        return std::unexpected(sig.error());
    // Key ids are compared before any cryptography, so a package signed with another key gets a
    // message that names both ids instead of a plain mismatch.
    if (sig->key_id != key.key_id)
        return std::unexpected("the update was signed by another key (key id " + key_id_text(sig->key_id)
                               + ", trusted key id " + key_id_text(key.key_id) + ")");

    int verified = -1;
    if (sig->prehashed) {
        // crypto_generichash with its 64-byte maximum output and no key is BLAKE2b-512, the hash
        // that an "ED" signature covers.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(sig->signature.data(), bytes.data(), bytes.size(), key.key.data());
    }
    if (verified != 0)
        return std::unexpected("the update signature does not match the package");

    // The global signature covers the signature followed by the trusted comment's text.
    std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
    global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data())
        != 0)
        return std::unexpected("the update signature's trusted comment does not verify");
    // The comment is handed over only after both signatures have verified.
    return std::move(sig->trusted_comment);
}

}  // namespace qm::updates
