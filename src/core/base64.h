#pragma once
// Strict Base64 over libsodium: whole-text decoding in one alphabet, and encoding.
// Pure functions; safe on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

enum class Base64Variant {
    standard,  // '+' and '/', padded with '='
    url_safe_unpadded,  // '-' and '_', no padding
};

// Decodes the whole text. A character outside the alphabet (NUL and every byte from 0x80 up
// included), padding out of place or non-zero unused bits in the last symbol fail. Characters
// listed in `ignore` (for example line ends) are skipped.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text, Base64Variant variant,
                                                       const char* ignore = nullptr);

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Variant variant);

}  // namespace qm
