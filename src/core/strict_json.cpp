#include "core/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace qm::json {
namespace {

// For a number in JSON's grammar whose first significant digit exists: whether its magnitude is
// below one, that is whether that digit's decimal place plus the exponent is negative. A number
// out of double's range is then too small, not too large.
bool magnitude_below_one(std::string_view number)
{
    if (number.starts_with('-'))
        number.remove_prefix(1);
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool minus = digits.starts_with('-');
        if (digits.starts_with('-') || digits.starts_with('+'))
            digits.remove_prefix(1);
        // Saturates: an exponent of a billion is as decisive as any larger one.
        for (char c : digits)
            exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1000000000);
        if (minus)
            exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::size_t first_whole = whole.find_first_not_of('0');
    std::int64_t place = 0;
    if (first_whole != std::string_view::npos) {
        place = static_cast<std::int64_t>(whole.size() - first_whole) - 1;
    } else {
        const std::string_view fraction =
            point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
        place = -static_cast<std::int64_t>(fraction.find_first_not_of('0')) - 1;
    }
    return place + exponent < 0;
}

// An array or object under construction. Objects index their member names so that duplicate
// detection stays linear however many members a hostile text holds.
struct Frame {
    Json value;
    std::unordered_map<std::string, std::size_t> names;
    std::string pending_name;
};

class Reader {
public:
    Reader(std::string_view text, ReadOptions options) : m_text(text), m_options(options) {}

    std::expected<Json, ReadFailure> read()
    {
        if (m_text.starts_with("\xEF\xBB\xBF"))
            return fail(ReadError::byte_order_mark, "text begins with a byte order mark");
        if (auto bad = find_invalid_utf8(m_text)) {
            m_pos = *bad;
            return fail(ReadError::invalid_utf8, "text is not valid UTF-8");
        }
        auto value = read_value();
        if (!value)
            return value;
        skip_white_space();
        if (m_pos != m_text.size())
            return fail(ReadError::syntax, "unexpected text after the value");
        return value;
    }

private:
    std::unexpected<ReadFailure> fail(ReadError error, std::string message) const
    {
        return std::unexpected(ReadFailure{error, m_pos, std::move(message)});
    }

    int peek() const { return m_pos < m_text.size() ? static_cast<unsigned char>(m_text[m_pos]) : -1; }

    void skip_white_space()
    {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_pos;
        }
    }

    bool consume_word(std::string_view word)
    {
        if (m_text.substr(m_pos, word.size()) != word)
            return false;
        m_pos += word.size();
        return true;
    }

    // Iterative on purpose: nesting is bounded by max_depth and never by the call stack.
    std::expected<Json, ReadFailure> read_value()
    {
        std::vector<Frame> stack;
        while (true) {
            skip_white_space();
            Json scalar;
            int c = peek();
            if (c == '[' || c == '{') {
                if (stack.size() >= m_options.max_depth)
                    return fail(ReadError::too_deep, "nesting is too deep");
                ++m_pos;
                Frame frame;
                frame.value = (c == '[') ? Json::array() : Json::object();
                stack.push_back(std::move(frame));
                skip_white_space();
                int close = (c == '[') ? ']' : '}';
                if (peek() == close) {
                    ++m_pos;
                    scalar = std::move(stack.back().value);
                    stack.pop_back();
                } else if (c == '{') {
                    if (auto name = read_member_name(stack.back(), stack.size()); !name)
                        return std::unexpected(name.error());
                    continue;
                } else {
                    continue;
                }
            } else if (c == '"') {
                auto text = read_string();
                if (!text)
                    return std::unexpected(text.error());
                scalar = std::move(*text);
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                auto number = read_number();
                if (!number)
                    return std::unexpected(number.error());
                scalar = std::move(*number);
            } else if (consume_word("true")) {
                scalar = true;
            } else if (consume_word("false")) {
                scalar = false;
            } else if (consume_word("null")) {
                scalar = nullptr;
            } else {
                return fail(ReadError::syntax, c == -1 ? "unexpected end of text" : "unexpected character");
            }

            // A value is complete: hand it to its container, closing containers as they end.
            while (true) {
                if (stack.empty())
                    return scalar;
                Frame& top = stack.back();
                if (top.value.is_array()) {
                    top.value.get_ref<Json::array_t&>().push_back(std::move(scalar));
                } else {
                    // The member list is used as the vector it is: ordered_map's own insert searches
                    // linearly, which a text with many members would turn quadratic.
                    auto& members =
                        static_cast<std::vector<Json::object_t::value_type>&>(top.value.get_ref<Json::object_t&>());
                    auto [it, inserted] = top.names.emplace(std::move(top.pending_name), members.size());
                    if (inserted)
                        members.emplace_back(it->first, std::move(scalar));
                    else
                        members[it->second].second = std::move(scalar);
                }
                skip_white_space();
                int next = peek();
                const bool is_array = top.value.is_array();
                if (next == ',') {
                    ++m_pos;
                    if (!is_array) {
                        skip_white_space();
                        if (auto name = read_member_name(top, stack.size()); !name)
                            return std::unexpected(name.error());
                    }
                    break;
                }
                if (next == (is_array ? ']' : '}')) {
                    ++m_pos;
                    scalar = std::move(top.value);
                    stack.pop_back();
                    continue;
                }
                return fail(ReadError::syntax,
                            next == -1 ? "unexpected end of text" : "expected ',' or a closing bracket");
            }
        }
    }

    // Reads `"name" :` of an object member into the frame (at the given depth); refuses a repeated
    // name when the options say so.
    std::expected<void, ReadFailure> read_member_name(Frame& frame, std::size_t depth)
    {
        if (peek() != '"')
            return fail(ReadError::syntax, "expected a member name");
        std::size_t start = m_pos;
        auto name = read_string();
        if (!name)
            return std::unexpected(name.error());
        if (frame.names.contains(*name) && refuses_repeated(depth, *name)) {
            m_pos = start;
            return fail(ReadError::duplicate_key, "an object names a member twice");
        }
        skip_white_space();
        if (peek() != ':')
            return fail(ReadError::syntax, "expected ':'");
        ++m_pos;
        frame.pending_name = std::move(*name);
        return {};
    }

    bool refuses_repeated(std::size_t depth, std::string_view name) const
    {
        switch (m_options.duplicates) {
        case Duplicates::refuse: return true;
        case Duplicates::keep_last: return false;
        case Duplicates::ask: return m_options.refuse_repeated && m_options.refuse_repeated(depth, name);
        }
        return true;
    }

    std::optional<std::uint32_t> read_hex4()
    {
        if (m_pos + 4 > m_text.size())
            return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_pos + i];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= c - '0';
            else if (c >= 'a' && c <= 'f')
                value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                value |= c - 'A' + 10;
            else
                return std::nullopt;
        }
        m_pos += 4;
        return value;
    }

    std::expected<std::string, ReadFailure> read_string()
    {
        ++m_pos;  // the opening quotation mark
        std::string out;
        while (true) {
            if (m_pos >= m_text.size())
                return fail(ReadError::syntax, "unterminated string");
            auto c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                ++m_pos;
                return out;
            }
            if (c < 0x20)
                return fail(ReadError::syntax, "control character in a string");
            if (c != '\\') {
                // Plain bytes up to the next quotation mark, backslash or control character.
                std::size_t end = m_pos;
                while (end < m_text.size()) {
                    auto d = static_cast<unsigned char>(m_text[end]);
                    if (d == '"' || d == '\\' || d < 0x20)
                        break;
                    ++end;
                }
                out.append(m_text.substr(m_pos, end - m_pos));
                m_pos = end;
                continue;
            }
            ++m_pos;
            if (m_pos >= m_text.size())
                return fail(ReadError::syntax, "unterminated string");
            char e = m_text[m_pos++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = read_hex4();
                if (!unit)
                    return fail(ReadError::syntax, "bad \\u escape");
                std::uint32_t cp = *unit;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate counts only when a low surrogate escape follows at once;
                    // otherwise it is lone and the next escape is read on its own.
                    if (m_text.substr(m_pos, 2) == "\\u") {
                        std::size_t saved = m_pos;
                        m_pos += 2;
                        auto low = read_hex4();
                        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        } else {
                            m_pos = saved;
                            cp = 0xFFFD;
                        }
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                append_utf8(out, cp);
                break;
            }
            default: --m_pos; return fail(ReadError::syntax, "bad escape");
            }
        }
    }

    // Numbers keep their kind as written: no sign, fraction or exponent gives an unsigned
    // integer, a minus sign alone a signed one; integers too large for 64 bits and every number
    // with a fraction or exponent are floating. A floating value beyond double's range fails.
    std::expected<Json, ReadFailure> read_number()
    {
        std::size_t start = m_pos;
        bool negative = false;
        bool integral = true;
        if (peek() == '-') {
            negative = true;
            ++m_pos;
        }
        auto digits = [this] {
            std::size_t n = 0;
            while (peek() >= '0' && peek() <= '9') {
                ++m_pos;
                ++n;
            }
            return n;
        };
        if (peek() == '0') {
            ++m_pos;
        } else if (digits() == 0) {
            return fail(ReadError::syntax, "bad number");
        }
        if (peek() == '.') {
            integral = false;
            ++m_pos;
            if (digits() == 0)
                return fail(ReadError::syntax, "bad number");
        }
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            ++m_pos;
            if (peek() == '+' || peek() == '-')
                ++m_pos;
            if (digits() == 0)
                return fail(ReadError::syntax, "bad number");
        }
        const char* first = m_text.data() + start;
        const char* last = m_text.data() + m_pos;
        if (integral && !negative) {
            std::uint64_t value = 0;
            auto result = std::from_chars(first, last, value);
            if (result.ec == std::errc() && result.ptr == last)
                return Json(value);
        } else if (integral) {
            std::int64_t value = 0;
            auto result = std::from_chars(first, last, value);
            if (result.ec == std::errc() && result.ptr == last)
                return Json(value);
        }
        double value = 0;
        auto result = std::from_chars(first, last, value);
        if (result.ec == std::errc::result_out_of_range && result.ptr == last && magnitude_below_one({first, last})) {
            // Too small for a double, such as 1e-400: it reads as zero, as other JSON readers do.
            // Only magnitudes too large for a double are refused.
            return Json(negative ? -0.0 : 0.0);
        }
        if (result.ec != std::errc() || result.ptr != last) {
            m_pos = start;
            return fail(ReadError::syntax, "number out of range");
        }
        return Json(value);
    }

    std::string_view m_text;
    ReadOptions m_options;
    std::size_t m_pos = 0;
};

}  // namespace

std::expected<Json, ReadFailure> read_json(std::string_view text, ReadOptions options)
{
    try {
        return Reader(text, options).read();
    } catch (const std::exception&) {
        // Only allocation can throw here; answer it as unreadable input rather than unwinding.
        return std::unexpected(ReadFailure{ReadError::syntax, 0, "out of memory"});
    }
}

namespace {

// A whole number as its sign and magnitude, so that the signed and unsigned kinds compare
// exactly (nlohmann's own comparison casts unsigned to signed: 18446744073709551615 == -1).
std::pair<bool, std::uint64_t> whole_number(const Json& number)
{
    if (number.is_number_unsigned())
        return {false, number.get<std::uint64_t>()};
    const std::int64_t value = number.get<std::int64_t>();
    return {value < 0, value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value)};
}

}  // namespace

bool json_equal_unordered(const Json& a, const Json& b)
{
    if (a.is_number() && b.is_number()) {
        // A number's kind counts: 1 and 1.0 are different values.
        if (a.is_number_float() != b.is_number_float())
            return false;
        if (a.is_number_float())
            return a.get<double>() == b.get<double>();
        return whole_number(a) == whole_number(b);
    }
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size())
            return false;
        // An index of b's names keeps the comparison linear; ordered_json's own find searches
        // member by member, which an object with many members would turn quadratic.
        std::unordered_map<std::string_view, const Json*> members;
        members.reserve(b.size());
        for (auto it = b.begin(); it != b.end(); ++it)
            members.emplace(it.key(), &*it);
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto found = members.find(it.key());
            if (found == members.end() || !json_equal_unordered(*it, *found->second))
                return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal_unordered(a[i], b[i]))
                return false;
        return true;
    }
    return a == b;
}

std::string write_compact(const Json& value)
{
    // ensure_ascii off keeps every character as its UTF-8 bytes; replace (not throw) guards
    // against text that reached a value without passing through read_json.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_pretty(const Json& value)
{
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

const char* to_string(ReadError error)
{
    switch (error) {
    case ReadError::syntax: return "syntax";
    case ReadError::too_deep: return "too_deep";
    case ReadError::duplicate_key: return "duplicate_key";
    case ReadError::byte_order_mark: return "byte_order_mark";
    case ReadError::invalid_utf8: return "invalid_utf8";
    }
    return "syntax";
}

}  // namespace qm::json
