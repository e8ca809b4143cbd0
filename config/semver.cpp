/*
 * Parses semantic version strings into SemanticVersion, orders two versions by precedence and
 * writes them back as text. Parsing works from the right: build metadata after the first '+' is
 * cut off first, then a pre-release after the first '-' of what remains, and the rest must split
 * into exactly three dot-separated numbers. The anonymous-namespace helpers do the splitting and
 * character checks for both parsing and comparison. compare_precedence's length-first ordering of
 * numeric identifiers assumes the identifiers already passed the parser's leading-zero rule.
 */
#include "config/semver.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace qm::config {

namespace {

bool is_digits(std::string_view s)
{
    // An empty string is not digits, so empty version numbers and empty identifiers are never
    // taken as numeric.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view s)
{
    // "0" is accepted but "01" is rejected for having a leading zero.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    // A value above 64 bits, such as "18446744073709551616", makes from_chars report
    // result_out_of_range, which becomes nullopt.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        // At least one part is always produced: "" gives {""} and "1..2" gives {"1", "", "2"}, so
        // empty identifiers and trailing dots reach the callers' emptiness checks.
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero)
{
    for (std::string_view id : split_dots(s)) {
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char))
            return false;
        // Only pre-release identifiers get the leading-zero rule: "-01" is rejected, while build
        // metadata "+001" is accepted.
        if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0')
            return false;
    }
    return true;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text)
{
    SemanticVersion v;
    std::string_view core = text;
    // The first '+' splits off the build, so in "1.0.0+a+b" the build is "a+b", which fails
    // because '+' is no identifier character.
    if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        const std::string_view build = core.substr(plus + 1);
        if (!valid_identifiers(build, false))
            return std::unexpected("invalid build metadata");
        v.build = build;
        core = core.substr(0, plus);
    }
    // The '-' is searched only before the build, so a hyphen in build metadata is not taken for a
    // pre-release; in "1.0.0-a-b" the pre-release is "a-b", valid because '-' is an identifier
    // character.
    if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        const std::string_view pre = core.substr(dash + 1);
        if (!valid_identifiers(pre, true))
            return std::unexpected("invalid pre-release");
        v.pre = pre;
        core = core.substr(0, dash);
    }
    const std::vector<std::string_view> numbers = split_dots(core);
    if (numbers.size() != 3)
        return std::unexpected("expected major.minor.patch");
    const auto major = parse_number(numbers[0]);
    const auto minor = parse_number(numbers[1]);
    const auto patch = parse_number(numbers[2]);
    if (!major || !minor || !patch)
        return std::unexpected("invalid version number");
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b)
{
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // With equal numbers a missing pre-release ranks higher: for 1.0.0-alpha against 1.0.0, false
    // <=> true gives less; two empty pre-releases compare equal.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() <=> b.pre.empty();
    const auto xs = split_dots(a.pre);
    const auto ys = split_dots(b.pre);
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        const bool xn = is_digits(xs[i]);
        const bool yn = is_digits(ys[i]);
        if (xn && yn) {
            // Valid numeric identifiers have no leading zeros: the longer one is larger.
            if (auto c = xs[i].size() <=> ys[i].size(); c != 0)
                return c;
        }
        // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
        if (xn != yn)
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        // Alphanumeric identifiers compare in byte order; numeric ones reaching here have equal
        // length, where byte order matches numeric order ("2" < "10" was settled by length above).
        if (auto c = xs[i].compare(ys[i]) <=> 0; c != 0)
            return c;
    }
    // All shared identifiers equal: the shorter list ranks lower, so "alpha" < "alpha.1".
    return xs.size() <=> ys.size();
}

std::string to_string(const SemanticVersion& v)
{
    std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!v.pre.empty())
        out += "-" + v.pre;
    if (!v.build.empty())
        out += "+" + v.build;
    return out;
}

}  // namespace qm::config
