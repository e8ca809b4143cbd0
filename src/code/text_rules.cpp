/*
 * Line-end and binary checks the file tools apply to text: a NUL probe over the first
 * binary_probe_bytes bytes, a test that every line end is "\r\n", and conversions between the two
 * line-end forms.
 */
#include "code/text_rules.h"

namespace qm::code {

bool is_binary(std::string_view bytes)
{
    return bytes.substr(0, binary_probe_bytes).find('\0') != std::string_view::npos;
}

bool uses_crlf(std::string_view text)
{
    std::size_t lf = 0;
    std::size_t crlf = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++lf;
            if (i > 0 && text[i - 1] == '\r')
                ++crlf;
        }
    }
    // Example: "a\r\nb\n" counts lf 2 and crlf 1, so the answer is false; text without any "\n" is
    // also false.
    return crlf > 0 && crlf == lf;
}

std::string crlf_to_lf(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", from)) {
        out.append(text.substr(from, at - from));
        // Example: "a\r\nb" appends "a", then `from` points at the "\n", so the result is "a\nb";
        // a lone "\r" is kept as it is.
        from = at + 1;  // the "\n" starts the next piece
    }
    out.append(text.substr(from));
    return out;
}

std::string to_crlf(std::string_view text)
{
    // Normalising first keeps an existing "\r\n" from turning into "\r\r\n".
    std::string lf = crlf_to_lf(text);
    std::string out;
    out.reserve(lf.size() + lf.size() / 16);
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace qm::code
