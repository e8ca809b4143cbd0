#pragma once
// Text helpers shared by every subsystem: UTF-8 code points and encoding, character counts and
// cuts that never split a character, the Unicode White_Space set and the control characters.
// Pure functions; safe on any thread. Texts reaching here mostly come through the strict JSON
// reader, so they are valid UTF-8; an ill-formed byte is still taken as one character and never
// read past the end.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The code points of the text, in order.
std::vector<char32_t> code_points(std::string_view text);
// The number of characters (code points).
std::size_t count_chars(std::string_view text);
// The first n characters of the text, never cut inside a character.
std::string first_chars(std::string_view text, std::size_t n);
// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space.
bool is_white_space(char32_t c);
// U+0000..U+001F and U+007F..U+009F.
bool is_control_char(char32_t c);

// The text with every character that breaks a line or changes the order or direction of what is
// shown (control characters, U+2028, U+2029 and the bidirectional controls) written visibly, as
// "\u" and four hex digits, so that it stays on its line and in its order. Every other byte is
// kept as it is.
std::string visible_text(std::string_view text);

// The text split at runs of white space, empty pieces dropped, joined with one blank.
std::string collapse_white_space(std::string_view text);
// The text without white space at either end.
std::string trim_white_space(std::string_view text);

}  // namespace qm
