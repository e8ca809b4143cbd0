/*
 * Parses and serializes URLs with the URL standard's state machine. `parse_url` strips the input
 * in `preprocess` and hands it to `run_parser`, which walks it byte by byte through `State`
 * values, optionally resolving against a base `Url`. Hosts go through `parse_host`, which picks
 * IPv6, opaque, IDNA domain (via ICU UTS #46) or IPv4 handling. Path segments go through the
 * dot-segment and drive-letter rules. Serialization (`href`, `path`), origins, form-encoded
 * queries and the application's own URL check build on the parsed `Url`.
 */
#include "core/url.h"

#include <unicode/uidna.h>

#include <array>
#include <charconv>

#include "config/build_settings.h"
#include "core/guarded.h"
#include "core/utf8.h"

namespace qm::url {
namespace {

// What the `at` helpers return past either end. It lies outside 0..255, so it matches no byte
// class.
constexpr int eof = -1;

bool is_ascii_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c)
{
    return c >= '0' && c <= '9';
}
bool is_ascii_hex(int c)
{
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Expects a hex digit; any other byte falls through to the last formula.
int hex_value(int c)
{
    if (is_ascii_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Lowercases ASCII letters only; bytes of non-ASCII characters pass through unchanged.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
        || scheme == "file";
}

// The percent-encode sets of the URL standard, as predicates over one byte. Every byte outside
// printable ASCII is encoded by all of them.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component, form };

// Each set extends a narrower one. Example: '?' is encoded in the path set but not the query set,
// and the userinfo range '['..'^' covers '[', '\\', ']' and '^'.
bool in_set(unsigned char c, EncodeSet set)
{
    if (c < 0x20 || c > 0x7e)
        return true;
    switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path: return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
        return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@'
            || (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::component: return in_set(c, EncodeSet::userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::form: return in_set(c, EncodeSet::component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    }
    // Reached only for a value outside the enumerators; such a byte is encoded.
    return true;
}

// Example: a space in the path set becomes "%20"; the hex digits are always uppercase.
void append_encoded(std::string& out, unsigned char c, EncodeSet set)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xf];
}

// Works per byte, so each byte of a multi-byte character is encoded on its own: "é" (C3 A9)
// becomes "%C3%A9".
std::string encode(std::string_view text, EncodeSet set)
{
    std::string out;
    for (char c : text)
        append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go; invalid UTF-8
// becomes U+FFFD (the standard parses a string of Unicode scalar values).
std::string preprocess(std::string_view raw)
{
    // Bytes up to 0x20 are exactly the C0 controls and the space, so only these are trimmed from
    // the ends.
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20)
        --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char c = raw[i];
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        out += c;
    }
    return to_valid_utf8(out);
}

// ---- hosts ------------------------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c)
{
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c)
{
    // Domains also refuse all C0 controls, '%' and DEL, which opaque hosts would instead encode or
    // keep.
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

std::string ipv4_to_text(std::uint32_t address)
{
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xff) + '.'
        + std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values are capped far
// above 2^32 so that long digit runs cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part)
{
    // An empty part (as in "1..2") is not a number; `parse_ipv4` then refuses the host.
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    // "0x" alone leaves an empty digit run and reads as 0. A lone "0" stays decimal, because octal
    // needs at least two characters.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char ch : part) {
        int c = static_cast<unsigned char>(ch);
        int digit;
        if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else if (radix == 16 && is_ascii_hex(c))
            digit = hex_value(c);
        else
            return std::nullopt;
        value = value * radix + digit;
        // The cap keeps `value * radix + digit` far below 2^64 while any capped value still
        // exceeds every valid part.
        if (value > (std::uint64_t{1} << 40))
            value = std::uint64_t{1} << 40;
    }
    return value;
}

// Always returns at least one part: "" gives {""}, and "a.b." gives {"a", "b", ""}.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view host)
{
    std::vector<std::string_view> parts = split_dots(host);
    // One trailing dot is ignored, so "1.2.3.4." still ends in a number. A host that is only ""
    // has no last part to test.
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last)
        all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
    // All-decimal parts count even when not valid as IPv4 parts. Example: "1.09" is sent to
    // `parse_ipv4`, which refuses it, rather than being taken as a domain.
    if (all_digits)
        return true;
    return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host)
{
    std::vector<std::string_view> parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::unexpected("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::unexpected("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::unexpected("invalid IPv4 address");
    // With n numbers, the last one fills the remaining 5 - n bytes. Example: "192.168.1" gives n =
    // 3, so the last must be below 2^16, while a single number may go up to 2^32 - 1.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return std::unexpected("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return ipv4_to_text(static_cast<std::uint32_t>(address));
}

// Fills eight 16-bit pieces. `compress` records the piece index where "::" stood, and the pieces
// after it are moved to the end once all are read.
std::expected<std::string, std::string> parse_ipv6(std::string_view input)
{
    const auto failure = std::unexpected(std::string("invalid IPv6 address"));
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : eof; };
    // A leading colon is only allowed as part of "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return failure;
        p += 2;
        compress = ++piece_index;
    }
    while (at(p) != eof) {
        if (piece_index == 8)
            return failure;
        // A colon where a piece should start is the second colon of "::". Only one "::" may
        // appear.
        if (at(p) == ':') {
            if (compress != -1)
                return failure;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return failure;
            // A dot after hex digits means an IPv4 tail: the digits are reread as decimal. Two
            // pieces must still be free for it (index at most 6).
            p -= length;
            if (piece_index > 6)
                return failure;
            int numbers_seen = 0;
            while (at(p) != eof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return failure;
                }
                if (!is_ascii_digit(at(p)))
                    return failure;
                while (is_ascii_digit(at(p))) {
                    int number = at(p) - '0';
                    // A number that starts with 0 may not continue, so "01" fails while "0" is
                    // accepted.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return failure;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return failure;
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return failure;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A colon that ends the input, as in "1:2:", fails.
            if (at(p) == eof)
                return failure;
        } else if (at(p) != eof) {
            return failure;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        // Example "1::2": the pieces read are [1, 2] with compress = 1 and piece_index = 2. One
        // swap moves the 2 to index 7, giving 1:0:0:0:0:0:0:2.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return failure;
    }

    // Serialize: the first longest run of two or more zero pieces becomes "::".
    int best_start = -1;
    // Starting at 1 means only runs of two or more zeros qualify, and '>' keeps the first of equal
    // runs. Example: 1:0:0:2:0:0:3:4 compresses the run at index 1.
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        if (i == best_start) {
            // At index 0 both colons are written. Elsewhere the previous piece already added a
            // ':', so one more completes "::".
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buffer[8];
        // Lowercase hex without leading zeros. At most four digits, so the buffer suffices.
        auto result = std::to_chars(buffer, buffer + sizeof buffer, address[i], 16);
        out.append(buffer, result.ptr);
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// For non-special URLs: forbidden characters fail. Everything else is kept, with only controls and
// non-ASCII bytes percent-encoded.
std::expected<std::string, std::string> parse_opaque_host(std::string_view input)
{
    for (char c : input)
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
            return std::unexpected("invalid domain character");
    return encode(input, EncodeSet::c0_control);
}

// UTS #46 processing as the URL standard asks for it: non-transitional, CheckBidi and
// CheckJoiners on; CheckHyphens and VerifyDnsLength off (their errors are ignored).
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain)
{
    // Fast path: ASCII domains without an "xn--" label are only lowercased, with no ICU call.
    bool needs_idna = false;
    for (char c : domain)
        needs_idna = needs_idna || static_cast<unsigned char>(c) >= 0x80;
    if (!needs_idna) {
        for (std::string_view label : split_dots(domain))
            if (label.size() >= 4 && lower(label.substr(0, 4)) == "xn--")
                needs_idna = true;
    }
    if (!needs_idna)
        return lower(domain);

    // Opened once and shared by later calls. If opening failed, it stays null and every domain
    // that needs IDNA fails.
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    }();
    if (idna == nullptr)
        return std::unexpected("invalid international domain name");
    // A first guess at the output size. On U_BUFFER_OVERFLOW_ERROR, ICU returns the length it
    // needs; the buffer is resized to that and the call is made once more.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        // Hyphen, empty-label and DNS-length errors are masked out; every other error refuses the
        // domain.
        constexpr uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4
            | UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
        if (U_FAILURE(status) || (info.errors & ~ignored) != 0)
            return std::unexpected("invalid international domain name");
        out.resize(static_cast<std::size_t>(length));
        if (out.empty())
            return std::unexpected("invalid international domain name");
        return out;
    }
    return std::unexpected("invalid international domain name");
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool not_special)
{
    if (!input.empty() && input.front() == '[') {
        // "[" alone fails too, since its last byte is not ']'.
        if (input.back() != ']' || input.size() < 2)
            return std::unexpected("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (not_special)
        return parse_opaque_host(input);
    // Special hosts are percent-decoded before IDNA: "ex%61mple.com" becomes "example.com".
    std::string domain = to_valid_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return ascii;
    for (char c : *ascii)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return std::unexpected("invalid domain character");
    if (ends_in_a_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

// ---- paths ------------------------------------------------------------------------------------

bool is_single_dot(std::string_view s)
{
    // Matches ".", "%2e" and "%2E".
    return s == "." || lower(s) == "%2e";
}
bool is_double_dot(std::string_view s)
{
    std::string l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s)
{
    return is_windows_drive_letter(s) && s[1] == ':';
}
// True for "C:", "C:/x" or "c|?q", but false for "C:x", where the letter is part of a longer
// segment.
bool starts_with_windows_drive_letter(std::string_view rest)
{
    if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2)))
        return false;
    if (rest.size() == 2)
        return true;
    char c = rest[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Url& url)
{
    if (url.scheme == "file" && url.path_segments.size() == 1
        && is_normalized_windows_drive_letter(url.path_segments[0]))
        return;
    if (!url.path_segments.empty())
        url.path_segments.pop_back();
}

// ---- the parser -------------------------------------------------------------------------------

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Each case handles the byte at `p`. A case sets `--p` so the next state rereads the same byte, or
// `++p` to skip one. The position `size` is handled once as `eof`. `buffer` collects the text of
// the current scheme, userinfo, host, port or segment.
std::expected<Url, std::string> run_parser(const std::string& input, const Url* base)
{
    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());
    auto at = [&](std::ptrdiff_t i) -> int {
        return (i >= 0 && i < size) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : eof;
    };
    auto rest = [&](std::ptrdiff_t i) -> std::string_view {
        return i < size ? std::string_view(input).substr(static_cast<std::size_t>(i)) : std::string_view();
    };
    auto begin_query = [&] {
        url.query = "";
        state = State::query;
    };
    auto begin_fragment = [&] {
        url.fragment = "";
        state = State::fragment;
    };
    auto copy_authority = [&] {
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
    };

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        // Recomputed every step, because the scheme is set partway through the input.
        const bool special = is_special_scheme(url.scheme);
        const bool slash_like = c == '/' || (special && c == '\\');
        switch (state) {
        case State::scheme_start:
            if (is_ascii_alpha(c)) {
                buffer += ascii_lower(static_cast<char>(c));
                state = State::scheme;
            } else {
                state = State::no_scheme;
                --p;
            }
            break;

        case State::scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += ascii_lower(static_cast<char>(c));
            } else if (c == ':') {
                url.scheme = buffer;
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::file;
                } else if (is_special_scheme(url.scheme) && base && base->scheme == url.scheme) {
                    state = State::special_relative_or_authority;
                } else if (is_special_scheme(url.scheme)) {
                    state = State::special_authority_slashes;
                } else if (at(p + 1) == '/') {
                    state = State::path_or_authority;
                    ++p;
                } else {
                    url.opaque_path = "";
                    state = State::opaque_path;
                }
            } else {
                buffer.clear();
                url.scheme.clear();
                state = State::no_scheme;
                // What looked like a scheme was not one (as in "foo/bar"), so the whole input is
                // reparsed from the start as a relative reference.
                p = -1;
            }
            break;

        case State::no_scheme:
            // A relative reference needs a base. A base with an opaque path (such as "mailto:x")
            // accepts only a fragment-only reference.
            if (!base || (base->opaque_path && c != '#'))
                return std::unexpected("relative URL without a base");
            if (base->opaque_path && c == '#') {
                url.scheme = base->scheme;
                url.opaque_path = base->opaque_path;
                url.query = base->query;
                begin_fragment();
            } else if (base->scheme != "file") {
                state = State::relative;
                --p;
            } else {
                state = State::file;
                --p;
            }
            break;

        case State::special_relative_or_authority:
            if (c == '/' && at(p + 1) == '/') {
                state = State::special_authority_ignore_slashes;
                ++p;
            } else {
                state = State::relative;
                --p;
            }
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::relative:
            url.scheme = base->scheme;
            if (c == '/' || (is_special_scheme(url.scheme) && c == '\\')) {
                state = State::relative_slash;
            } else {
                copy_authority();
                url.path_segments = base->path_segments;
                url.query = base->query;
                if (c == '?') {
                    begin_query();
                } else if (c == '#') {
                    begin_fragment();
                } else if (c != eof) {
                    url.query.reset();
                    shorten_path(url);
                    state = State::path;
                    --p;
                }
            }
            break;

        case State::relative_slash:
            if (special && (c == '/' || c == '\\')) {
                state = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state = State::authority;
            } else {
                copy_authority();
                state = State::path;
                --p;
            }
            break;

        case State::special_authority_slashes:
            state = State::special_authority_ignore_slashes;
            if (c == '/' && at(p + 1) == '/')
                ++p;
            else
                --p;
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --p;
            }
            break;

        case State::authority:
            if (c == '@') {
                // A further '@' means the earlier one belonged to the userinfo. It is kept as
                // "%40", which the userinfo set then leaves alone: "a@b@h" gives username "a%40b".
                if (at_sign_seen)
                    buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    // Only the first ':' splits username from password; later ones are encoded as
                    // "%3A".
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                                   EncodeSet::userinfo);
                }
                buffer.clear();
            } else if (c == eof || slash_like || c == '?' || c == '#') {
                if (at_sign_seen && buffer.empty())
                    return std::unexpected("empty host");
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::host: {
            // A colon inside brackets belongs to an IPv6 address, not to a port.
            const bool port_follows = c == ':' && !inside_brackets;
            if (port_follows || c == eof || slash_like || c == '?' || c == '#') {
                // Only a special URL needs a host; any URL does before a port.
                if (buffer.empty() && (special || port_follows))
                    return std::unexpected("empty host");
                auto host = parse_host(buffer, !special);
                if (!host)
                    return std::unexpected(host.error());
                url.host = std::move(*host);
                buffer.clear();
                if (port_follows) {
                    state = State::port;
                } else {
                    state = State::path_start;
                    --p;
                }
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;
        }

        case State::port:
            if (is_ascii_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == eof || slash_like || c == '?' || c == '#') {
                if (!buffer.empty()) {
                    // Leading zeros are dropped before the length check, so "00080" is 80 and
                    // "000" is 0. More than five digits fail before `stoul` could see a huge
                    // number.
                    std::size_t first = buffer.find_first_not_of('0');
                    std::string digits = first == std::string::npos ? "0" : buffer.substr(first);
                    if (digits.size() > 5 || std::stoul(digits) > 65535)
                        return std::unexpected("invalid port number");
                    auto port = static_cast<std::uint16_t>(std::stoul(digits));
                    if (default_port(url.scheme) == port)
                        url.port.reset();
                    else
                        url.port = port;
                    buffer.clear();
                }
                state = State::path_start;
                --p;
            } else {
                return std::unexpected("invalid port number");
            }
            break;

        case State::file:
            url.scheme = "file";
            // File URLs always have a host, empty unless one is given.
            url.host = "";
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else if (base && base->scheme == "file") {
                url.host = base->host;
                url.path_segments = base->path_segments;
                url.query = base->query;
                if (c == '?') {
                    begin_query();
                } else if (c == '#') {
                    begin_fragment();
                } else if (c != eof) {
                    url.query.reset();
                    // A reference that starts with a drive letter replaces the base path instead
                    // of joining it.
                    if (!starts_with_windows_drive_letter(rest(p)))
                        shorten_path(url);
                    else
                        url.path_segments.clear();
                    state = State::path;
                    --p;
                }
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
            } else {
                if (base && base->scheme == "file") {
                    url.host = base->host;
                    if (!starts_with_windows_drive_letter(rest(p)) && !base->path_segments.empty()
                        && is_normalized_windows_drive_letter(base->path_segments[0]))
                        url.path_segments.push_back(base->path_segments[0]);
                }
                state = State::path;
                --p;
            }
            break;

        case State::file_host:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                // The delimiter is reread by the next state.
                --p;
                if (is_windows_drive_letter(buffer)) {
                    state = State::path;  // the buffer becomes the first path segment
                } else if (buffer.empty()) {
                    url.host = "";
                    state = State::path_start;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host)
                        return std::unexpected(host.error());
                    // "localhost" is kept as the empty host.
                    url.host = (*host == "localhost") ? "" : std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::path_start:
            // Special URLs always start a segment; a leading slash or backslash is consumed.
            if (special) {
                state = State::path;
                if (c != '/' && c != '\\')
                    --p;
            } else if (c == '?') {
                begin_query();
            } else if (c == '#') {
                begin_fragment();
            } else if (c != eof) {
                state = State::path;
                if (c != '/')
                    --p;
            }
            break;

        case State::path:
            if (c == eof || slash_like || c == '?' || c == '#') {
                // ".." drops the last segment. At the end of the path it also leaves an empty
                // segment: "/a/b/.." gives "/a/", while "/a/b/../c" gives "/a/c".
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash_like)
                        url.path_segments.emplace_back();
                } else if (is_single_dot(buffer) && !slash_like) {
                    url.path_segments.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    // A drive letter written "C|" as the first file segment is stored as "C:".
                    if (url.scheme == "file" && url.path_segments.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url.path_segments.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    begin_query();
                } else if (c == '#') {
                    begin_fragment();
                }
            } else {
                // Bytes are encoded as they arrive. A literal "%2e" passes unchanged, which lets
                // `is_double_dot` still see it as a dot.
                append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
            }
            break;

        case State::opaque_path:
            if (c == '?') {
                begin_query();
            } else if (c == '#') {
                begin_fragment();
            } else if (c != eof) {
                append_encoded(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0_control);
            }
            break;

        case State::query:
            // The query is encoded only when it ends, with the special set (which adds '\'') for
            // special schemes.
            if (c == eof || c == '#') {
                *url.query += encode(buffer, special ? EncodeSet::special_query : EncodeSet::query);
                buffer.clear();
                if (c == '#') {
                    begin_fragment();
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::fragment:
            if (c != eof)
                append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
            break;
        }
        // Stops after the `eof` position was handled. A `--p` at `eof` makes it run again in the
        // next state.
        if (p >= size)
            break;
    }
    return url;
}

}  // namespace

bool Url::is_special() const
{
    return is_special_scheme(scheme);
}

std::string Url::path() const
{
    // An empty segment list gives "", and each segment is written after its own "/".
    if (opaque_path)
        return *opaque_path;
    std::string out;
    for (const std::string& segment : path_segments) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const
{
    // The userinfo is written only when a username or password is present, and the password only
    // when non-empty.
    std::string out = scheme + ':';
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ':' + password;
            out += '@';
        }
        out += *host;
        if (port)
            out += ':' + std::to_string(*port);
    } else if (!opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
        // "web+demo:/.//not-a-host/": keeps a path that begins with "//" from reading as a host.
        out += "/.";
    }
    out += path();
    if (query)
        out += '?' + *query;
    if (fragment)
        out += '#' + *fragment;
    return out;
}

std::optional<std::uint16_t> Url::port_or_default() const
{
    if (port)
        return port;
    return default_port(scheme);
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

std::string Origin::serialize() const
{
    std::string out = scheme + "://" + host;
    if (port && port != default_port(scheme))
        out += ':' + std::to_string(*port);
    return out;
}

std::expected<Url, std::string> parse_url(std::string_view input, const Url* base)
{
    return run_parser(preprocess(input), base);
}

std::expected<Url, std::string> join_url(const Url& base, std::string_view reference)
{
    return parse_url(reference, &base);
}

std::optional<Origin> url_origin(const Url& url)
{
    // Non-http(s) blob creators have no tuple origin, so the blob URL gets none either.
    if (url.scheme == "blob") {
        // A blob URL carries its creator's URL in its path; only http(s) creators lend their origin.
        auto inner = parse_url(url.path());
        if (inner && (inner->scheme == "http" || inner->scheme == "https"))
            return url_origin(*inner);
        return std::nullopt;
    }
    if (url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss"
        || url.scheme == "ftp") {
        // Without a host there is no origin.
        if (!url.host)
            return std::nullopt;
        return Origin{url.scheme, *url.host, url.port_or_default()};
    }
    // File, blob and other schemes yield no origin here.
    return std::nullopt;
}

bool same_origin(const Url& a, const Url& b)
{
    auto left = url_origin(a);
    auto right = url_origin(b);
    // Two URLs without an origin never compare equal, even when identical.
    return left && right && *left == *right;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A '%' not followed by two hex digits is copied as is: "%4" stays "%4" and "%41" becomes
        // "A". The result may not be UTF-8, which is why callers pass it through `to_valid_utf8`.
        if (c == '%' && i + 2 < text.size() && is_ascii_hex(static_cast<unsigned char>(text[i + 1]))
            && is_ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16
                                     + hex_value(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

QueryPairs read_form_query(std::string_view query)
{
    QueryPairs pairs;
    std::size_t start = 0;
    // The `<=` lets the last piece after the final '&' be read. Empty pieces are skipped, so
    // "a=1&&b" gives ("a", "1") and ("b", "").
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos)
            amp = query.size();
        std::string piece(query.substr(start, amp - start));
        start = amp + 1;
        if (piece.empty())
            continue;
        // '+' becomes a space before decoding, so an encoded "%2B" still decodes to '+'.
        for (char& c : piece)
            if (c == '+')
                c = ' ';
        std::size_t eq = piece.find('=');
        std::string name = eq == std::string::npos ? piece : piece.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        pairs.emplace_back(to_valid_utf8(percent_decode(name)), to_valid_utf8(percent_decode(value)));
    }
    return pairs;
}

std::string write_form_query(const QueryPairs& pairs)
{
    std::string out;
    auto write = [&out](std::string_view text) {
        for (char c : text) {
            // Spaces become '+' and other bytes use the form set: "a b&c" is written "a+b%26c".
            if (c == ' ')
                out += '+';
            else
                append_encoded(out, static_cast<unsigned char>(c), EncodeSet::form);
        }
    };
    for (const auto& [name, value] : pairs) {
        if (!out.empty())
            out += '&';
        write(name);
        out += '=';
        write(value);
    }
    return out;
}

void append_query_pairs(Url& url, const QueryPairs& pairs)
{
    // An empty list leaves the query as it was, absent or not.
    if (pairs.empty())
        return;
    std::string query = url.query.value_or("");
    if (!query.empty())
        query += '&';
    query += write_form_query(pairs);
    url.query = std::move(query);
}

const Url& parse_app_url()
{
    // Parsed once, on first use. The program ends if the configured value does not parse or has no
    // origin.
    static const Url app_url = [] {
        auto parsed = parse_url(qm::build::app_url);
        if (!parsed || !url_origin(*parsed))
            end_program_for_fault("QM_APP_URL is an address");
        return *parsed;
    }();
    return app_url;
}

std::string app_origin_text()
{
    // `parse_app_url` ends the program when the origin is absent, so the dereference always finds
    // one.
    return url_origin(parse_app_url())->serialize();
}

bool check_same_origin(const Url& url)
{
    return same_origin(url, parse_app_url());
}

// Schemes handed to the operating system rather than loaded by the app.
bool is_system_handled_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace qm::url
