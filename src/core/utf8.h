#pragma once
// UTF-8: checks and repairs for bytes from outside, and the character-wise reading of text that
// is already UTF-8. Pure functions; safe on any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The byte offset of the first ill-formed sequence (overlong forms, surrogates and values past
// U+10FFFF are ill-formed), or none when the text is valid.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);
// The text with each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// Appends the bytes to `out` with each ill-formed sequence replaced by U+FFFD, for text that
// arrives in pieces: unless `at_end`, a sequence cut off by the end of the bytes is left for the
// next piece, so that a character split across two reads arrives whole. Returns the number of
// bytes taken.
std::size_t append_valid_utf8(std::string& out, std::string_view bytes, bool at_end);

// Character-wise reading. Texts reaching these mostly come through the strict JSON reader, so
// they are valid UTF-8; an ill-formed byte is still taken as one character and never read past
// the end.
// Decodes the character at `pos` and advances past it. An ill-formed lead or a truncated
// sequence counts as one character of its first byte's value.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// The code points of the text, in order.
std::vector<char32_t> code_points(std::string_view text);
// The number of characters (code points).
std::size_t count_chars(std::string_view text);
// The first n characters of the text, never cut inside a character.
std::string first_chars(std::string_view text, std::size_t n);
// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace qm
