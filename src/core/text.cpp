/*
 * Classifies code points and rewrites UTF-8 text code point by code point via `next_code_point`,
 * keeping the original bytes of every character it does not change.
 */
#include "core/text.h"

#include "core/utf8.h"

namespace qm {

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control_char(char32_t c)
{
    // C0 controls, DEL and the C1 controls.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

namespace {

// Characters that break a line, or change the order or direction in which text is shown.
bool needs_escape(char32_t c)
{
    // Adds the Arabic letter mark, LRM and RLM, the embeddings and overrides U+202A..U+202E, and
    // the isolates U+2066..U+2069.
    return is_control_char(c) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E || c == 0x200F
        || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string visible_text(std::string_view text)
{
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        if (!needs_escape(c)) {
            out.append(text.substr(start, pos - start));
            continue;
        }
        static constexpr char hex[] = "0123456789ABCDEF";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(hex[(c >> shift) & 0xF]);
    }
    return out;
}

std::string collapse_white_space(std::string_view text)
{
    std::string out;
    std::string piece;
    // Adds a blank only between two pieces, so white space at either end yields none. Example: "
    // a \t b " gives "a b", and all-white text gives "".
    auto flush = [&] {
        if (piece.empty())
            return;
        if (!out.empty())
            out.push_back(' ');
        out += piece;
        piece.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        if (is_white_space(c))
            flush();
        else
            piece.append(text.substr(start, pos - start));
    }
    flush();
    return out;
}

std::string trim_white_space(std::string_view text)
{
    std::size_t first = std::string_view::npos;
    // `end` is the byte just past the last non-white code point. Example: "  ab  " gives first = 2
    // and end = 4, so "ab" is returned.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (!is_white_space(next_code_point(text, pos))) {
            if (first == std::string_view::npos)
                first = start;
            end = pos;
        }
    }
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, end - first));
}

}  // namespace qm
