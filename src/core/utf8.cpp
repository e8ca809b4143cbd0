/*
 * Validates, repairs and reads UTF-8. Validation and repair skip ASCII runs quickly, then hand
 * each other sequence to utf8_sequence, which narrows the allowed second-byte range so that
 * overlong forms, surrogates and values past U+10FFFF fail at their maximal subpart.
 * append_valid_utf8 writes a U+FFFD for each such subpart and can hold back a cut-off tail for the
 * next piece. The character-wise readers all go through next_code_point, which checks only the
 * lead's shape and the continuation bits, and takes any ill-formed byte as one character.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace qm {
namespace {

// U+FFFD in its three-byte UTF-8 form.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The number of ASCII bytes from i on, eight at a time where it can: most text is ASCII.
std::size_t ascii_run(std::string_view text, std::size_t i)
{
    const std::size_t start = i;
    // Each 8-byte word is tested at once: the mask picks the high bit of every byte, so a nonzero
    // result means at least one byte in the word is 0x80 or above.
    while (i + 8 <= text.size()) {
        std::uint64_t word;
        // memcpy reads the 8 bytes without needing the data to be aligned.
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ULL)
            break;
        i += 8;
    }
    // Finishes a tail shorter than 8 bytes, and finds the exact non-ASCII byte inside the word
    // that stopped the fast loop.
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    return i - start;
}

// Walks one UTF-8 sequence starting at i (the decoder of the Encoding standard, which also
// defines the maximal subpart). Returns the length of a well-formed sequence, or the negated
// number of bytes that form the ill-formed subpart (at least 1).
int utf8_sequence(std::string_view text, std::size_t i)
{
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80)
        return 1;
    int need;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    // C0 and C1 can only start overlong forms, so they fall through to the ill-formed case with
    // -1, as do 80–BF and F5–FF.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        // E0 needs A0 or more (below that is overlong), and ED stops at 9F (above that are
        // surrogates). F0 needs 90 or more, and F4 stops at 8F (above that is past U+10FFFF).
        if (b == 0xE0)
            lower = 0xA0;
        if (b == 0xED)
            upper = 0x9F;
        need = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0)
            lower = 0x90;
        if (b == 0xF4)
            upper = 0x8F;
        need = 3;
    } else {
        return -1;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        // A failing byte ends the subpart before it. For E0 80, 80 is below A0, so the result is
        // -1 and only E0 is bad. 80 is then judged on its own.
        if (j >= text.size())
            return -static_cast<int>(j - i);
        auto c = static_cast<unsigned char>(text[j]);
        if (c < lower || c > upper)
            return -static_cast<int>(j - i);
        // Only the first continuation byte has a narrowed range; later ones take the full 80–BF.
        lower = 0x80;
        upper = 0xBF;
    }
    return need + 1;
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length = 1;
    char32_t value = lead;
    if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
        value = lead & 0x07;
    } else if (lead >= 0xE0) {
        length = lead < 0xF0 ? 3 : 1;
        value = lead & 0x0F;
    } else if (lead >= 0xC0) {
        length = 2;
        value = lead & 0x1F;
    }
    // A lone or ill-formed lead, and a sequence running past the end, both yield the lead's own
    // value and advance by one byte.
    if (length == 1 || pos + length > text.size()) {
        ++pos;
        return lead;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            ++pos;
            return lead;
        }
        // Each continuation adds 6 bits. For E2 82 AC: 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    pos += length;
    return value;
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        i += ascii_run(text, i);
        if (i == text.size())
            break;
        // A negative result means the ill-formed subpart starts at i, so i is the offset reported.
        int n = utf8_sequence(text, i);
        if (n < 0)
            return i;
        i += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view text)
{
    return !find_invalid_utf8(text).has_value();
}

std::size_t append_valid_utf8(std::string& out, std::string_view bytes, bool at_end)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t run = ascii_run(bytes, i);
        out.append(bytes.substr(i, run));
        i += run;
        if (i == bytes.size())
            break;
        int n = utf8_sequence(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
            continue;
        }
        // A subpart that runs to the end of the bytes may be the start of a character whose
        // other bytes are still to come.
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // A subpart is held back only if it reaches exactly to the end and starts with a valid
        // lead. If a piece ends in E2 82, the function returns the offset of E2, so the caller
        // keeps those 2 bytes for the next piece. A trailing lone 80 is still replaced.
        if (!at_end && i + static_cast<std::size_t>(-n) == bytes.size() && lead >= 0xC2 && lead <= 0xF4)
            break;
        out.append(replacement_character);
        i += static_cast<std::size_t>(-n);
    }
    return i;
}

std::string to_valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_valid_utf8(out, text, true);
    return out;
}

std::vector<char32_t> code_points(std::string_view text)
{
    std::vector<char32_t> out;
    // Each code point takes at least one byte, so the byte count bounds the vector's length.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        out.push_back(next_code_point(text, pos));
    return out;
}

std::size_t count_chars(std::string_view text)
{
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n)
        next_code_point(text, pos);
    return n;
}

std::string first_chars(std::string_view text, std::size_t n)
{
    std::size_t pos = 0;
    // pos stays on a character boundary, so the substring never splits a character; it stops early
    // when the text runs out.
    for (std::size_t i = 0; i < n && pos < text.size(); ++i)
        next_code_point(text, pos);
    return std::string(text.substr(0, pos));
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace qm
