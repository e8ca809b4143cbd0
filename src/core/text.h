#pragma once
// Text helpers shared by every subsystem: the Unicode White_Space set, the control characters,
// text made visible on one line and white space collapsed or trimmed. Pure functions; safe on
// any thread. UTF-8 decoding and checks are in core/utf8.h.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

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
