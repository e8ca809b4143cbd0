#include "code/gitignore/ignore_rules.h"

#include <utility>

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "core/utf8.h"
#include "platform/files.h"

namespace qm::code {

namespace {

constexpr std::string_view meta_characters = "\\.+*?()|[]{}^$#&-~";

// The byte length of the UTF-8 character that starts with `lead` (1 for a stray byte).
std::size_t char_length(unsigned char lead)
{
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return lead < 0xF8 ? 4 : 1;
}

// The character at `i` as a view of its bytes, never past the end.
std::string_view char_at(std::string_view text, std::size_t i)
{
    std::size_t n = char_length(static_cast<unsigned char>(text[i]));
    return text.substr(i, std::min(n, text.size() - i));
}

// Letters and digits of any script: an escaped one stands for itself inside a class.
bool is_alphanumeric(std::string_view character)
{
    auto points = code_points(character);
    if (points.size() != 1)
        return false;
    auto c = static_cast<UChar32>(points[0]);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A bracket class starting at `open` ('['). Appends it and returns the index after its ']', or
// nullopt (appending nothing) when the class does not close.
std::optional<std::size_t> translate_class(std::string_view glob, std::size_t open, std::string& out)
{
    std::size_t k = open + 1;
    bool negated = false;
    if (k < glob.size() && (glob[k] == '!' || glob[k] == '^')) {
        negated = true;
        ++k;
    }
    const std::size_t start = k;
    std::string content;
    // Whether the content ends in a '-' written as it stands: before the '/' a negated class adds,
    // it would start a range, so it is escaped then.
    bool ends_in_dash = false;
    while (k < glob.size()) {
        const char c = glob[k];
        const bool after_dash = std::exchange(ends_in_dash, false);
        if (c == '[' && k + 1 < glob.size() && glob[k + 1] == ':') {
            std::size_t close = glob.find(":]", k + 2);
            if (close == std::string_view::npos)
                return std::nullopt;
            content.append(glob.substr(k, close + 2 - k));
            k = close + 2;
        } else if (c == '[') {
            content += "\\[";
            ++k;
        } else if (c == '\\') {
            if (k + 1 >= glob.size())
                return std::nullopt;
            auto next = char_at(glob, k + 1);
            if (!is_alphanumeric(next))
                content += '\\';
            content.append(next);
            k += 1 + next.size();
        } else if (c == ']' && k == start) {
            content += "\\]";
            ++k;
        } else if (c == ']') {
            if (negated && after_dash) {
                content.pop_back();
                content += "\\-";
            }
            out += '[';
            if (negated)
                out += '^';
            out += content;
            if (negated)
                out += '/';
            out += ']';
            return k + 1;
        } else if (c == '^' || c == '&' || c == '~') {
            content += '\\';
            content += c;
            ++k;
        } else {
            auto character = char_at(glob, k);
            content.append(character);
            ends_in_dash = c == '-';
            k += character.size();
        }
    }
    return std::nullopt;
}

}  // namespace

void append_escaped(std::string& out, std::string_view character)
{
    if (character.size() == 1 && meta_characters.find(character[0]) != std::string_view::npos)
        out += '\\';
    out.append(character);
}

std::string escape_regex_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        auto character = char_at(text, i);
        append_escaped(out, character);
        i += character.size();
    }
    return out;
}

std::string translate_glob(std::string_view glob)
{
    std::string out;
    std::size_t i = 0;
    while (i < glob.size()) {
        const char c = glob[i];
        if (c == '*') {
            std::size_t j = i;
            while (j < glob.size() && glob[j] == '*')
                ++j;
            const bool name_start = i == 0 || glob[i - 1] == '/';
            const bool double_star = j - i >= 2;
            if (name_start && double_star && j == glob.size()) {
                out += ".*";
                i = j;
            } else if (name_start && double_star && glob[j] == '/') {
                out += "(?:.*/)?";
                i = j + 1;
            } else {
                out += "[^/]*";
                i = j;
            }
        } else if (c == '?') {
            out += "[^/]";
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= glob.size()) {
                out += "\\\\";
                ++i;
            } else {
                auto next = char_at(glob, i + 1);
                append_escaped(out, next);
                i += 1 + next.size();
            }
        } else if (c == '[') {
            if (auto after = translate_class(glob, i, out)) {
                i = *after;
            } else {
                out += "\\[";
                ++i;
            }
        } else {
            auto character = char_at(glob, i);
            append_escaped(out, character);
            i += character.size();
        }
    }
    return out;
}

std::optional<IgnoreRule> parse_ignore_line(std::string_view line)
{
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (line.starts_with(bom))
        line.remove_prefix(bom.size());
    while (line.ends_with(' ')) {
        if (line.size() >= 2 && line[line.size() - 2] == '\\')
            break;
        line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#')
        return std::nullopt;
    IgnoreRule rule;
    if (line.front() == '!') {
        rule.negated = true;
        line.remove_prefix(1);
        if (line.empty())
            return std::nullopt;
    }
    if (line.back() == '/') {
        rule.dir_only = true;
        line.remove_suffix(1);
    }
    rule.anchored = line.find('/') != std::string_view::npos;
    if (line.starts_with('/'))
        line.remove_prefix(1);
    if (line.empty())
        return std::nullopt;

    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_dot_nl(true);
    options.set_log_errors(false);
    auto regex = std::make_shared<const RE2>("^" + translate_glob(line) + "$", options);
    if (!regex->ok())
        return std::nullopt;
    rule.regex = std::move(regex);
    return rule;
}

bool rule_matches(const IgnoreRule& rule, std::string_view path, bool is_dir)
{
    if (rule.dir_only && !is_dir)
        return false;
    std::string_view subject = path;
    if (!rule.anchored) {
        auto slash = path.rfind('/');
        if (slash != std::string_view::npos)
            subject = path.substr(slash + 1);
    }
    return RE2::FullMatch(subject, *rule.regex);
}

bool is_always_ignored_dir(std::string_view name)
{
    return name == "node_modules" || name == "target" || name == ".venv" || name == "dist";
}

bool is_ignored(const IgnoreRules& rules, std::string_view name, bool is_dir, std::string_view path)
{
    if (is_dir && is_always_ignored_dir(name))
        return true;
    bool ignored = false;
    for (const auto& set : rules.sets) {
        std::string_view relative = path;
        if (!set.base.empty()) {
            if (path.size() <= set.base.size() || !path.starts_with(set.base) || path[set.base.size()] != '/')
                continue;
            relative = path.substr(set.base.size() + 1);
        }
        for (const auto& rule : set.rules) {
            if (rule_matches(rule, relative, is_dir))
                ignored = !rule.negated;
        }
    }
    return ignored;
}

std::optional<std::string> read_small_text_file(const std::filesystem::path& path)
{
    auto bytes = platform::read_regular_file(path, max_ignore_file_bytes);
    if (!bytes || !is_valid_utf8(*bytes))
        return std::nullopt;
    return std::move(*bytes);
}

void add_ignore_text(IgnoreRules& rules, std::string base, std::string_view text)
{
    IgnoreRuleSet set{std::move(base), {}};
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (auto rule = parse_ignore_line(line))
            set.rules.push_back(std::move(*rule));
    }
    rules.sets.push_back(std::move(set));
}

void load_dir_ignore_file(IgnoreRules& rules, const std::filesystem::path& folder, std::string base)
{
    if (auto text = read_small_text_file(folder / ignore_file_name))
        add_ignore_text(rules, std::move(base), *text);
}

std::string join_rel_path(std::string_view base, std::string_view name)
{
    if (base.empty())
        return std::string(name);
    std::string joined;
    joined.reserve(base.size() + 1 + name.size());
    joined.append(base);
    joined += '/';
    joined.append(name);
    return joined;
}

IgnoreRules load_ignore_rules(const std::filesystem::path& root, std::string_view start)
{
    IgnoreRules rules;
    rules.root = root;
    if (auto text = read_small_text_file(root / ".git" / "info" / "exclude"))
        add_ignore_text(rules, "", *text);
    load_dir_ignore_file(rules, root, "");
    std::string rel;
    while (!start.empty()) {
        auto slash = start.find('/');
        std::string_view piece = start.substr(0, slash);
        start = slash == std::string_view::npos ? std::string_view{} : start.substr(slash + 1);
        if (piece.empty())
            continue;
        rel = join_rel_path(rel, piece);
        load_dir_ignore_file(rules, root / rel, rel);
    }
    return rules;
}

}  // namespace qm::code
