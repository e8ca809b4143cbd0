#include "core/base64.h"

#include <sodium.h>

#include <algorithm>

namespace qm {
namespace {

int sodium_variant(Base64Variant variant)
{
    return variant == Base64Variant::standard ? sodium_base64_VARIANT_ORIGINAL
                                              : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text, Base64Variant variant, const char* ignore)
{
    // libsodium (1.0.18) reads every byte from 0x80 up as the alphabet's last symbol, and skips a
    // NUL whenever a list of ignored characters is given (its search finds the list's own end).
    // No Base64 alphabet holds such a byte, so the text fails here first.
    const auto outside_every_alphabet = [](char c) { return c == '\0' || static_cast<unsigned char>(c) >= 0x80; };
    if (std::any_of(text.begin(), text.end(), outside_every_alphabet))
        return std::nullopt;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), ignore,
                          &length, &end, sodium_variant(variant))
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Variant variant)
{
    const int sodium = sodium_variant(variant);
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

}  // namespace qm
