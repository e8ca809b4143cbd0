/*
 * Turns gitignore lines into anchored, case-insensitive RE2 expressions and decides whether a
 * folder entry is ignored. translate_glob and translate_class rewrite a glob as regex text,
 * parse_ignore_line adds the negation, folder-only and anchoring flags, and add_ignore_text parses
 * each distinct file text once into rules plus RE2::Set matchers, cached in IgnoreRules::parsed.
 * load_ignore_rules walks by folder handles from the picked folder down to the start folder,
 * pushing the exclude file first and then each .gitignore, so later sets take precedence.
 * is_ignored asks the sets from the last one back, and within a set the highest matching rule
 * index decides.
 */
#include "code/gitignore/ignore_rules.h"

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>

#include "core/utf8.h"
#include "platform/folder_handle.h"

namespace qm::code {

namespace {

// append_escaped puts a backslash before a character only when it is a single byte listed here;
// multi-byte characters are never checked against it.
constexpr std::string_view meta_characters = "\\.+*?()|[]{}^$#&-~";

// The byte length of the UTF-8 character that starts with `lead` (1 for a stray byte).
std::size_t char_length(unsigned char lead)
{
    // Below 0xC0 (ASCII or a continuation byte) is one byte, 0xC0 to 0xDF two, 0xE0 to 0xEF three,
    // 0xF0 to 0xF7 four; anything higher counts as a single stray byte.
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
    // A sequence cut short at the end shrinks to the bytes left, so callers advancing by its size
    // never step past the text.
    return text.substr(i, std::min(n, text.size() - i));
}

// Letters and digits of any script: an escaped one stands for itself inside a class.
bool is_alphanumeric(std::string_view character)
{
    // Anything but exactly one code point counts as not alphanumeric, so it keeps its backslash in
    // translate_class.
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
    // Both '!' and '^' negate, so "[!ab]" and "[^ab]" give the same class.
    if (k < glob.size() && (glob[k] == '!' || glob[k] == '^')) {
        negated = true;
        ++k;
    }
    // `start` marks the first content byte, so a ']' right there is a member, not the end: "[]a]"
    // gives "[\]a]".
    const std::size_t start = k;
    std::string content;
    // Whether the content ends in a '-' written as it stands: before the '/' a negated class adds,
    // it would start a range, so it is escaped then.
    bool ends_in_dash = false;
    while (k < glob.size()) {
        const char c = glob[k];
        const bool after_dash = std::exchange(ends_in_dash, false);
        // A POSIX class such as [:alpha:] is copied whole; without its ":]" the whole bracket
        // fails and translate_glob treats the '[' as a literal.
        if (c == '[' && k + 1 < glob.size() && glob[k + 1] == ':') {
            std::size_t close = glob.find(":]", k + 2);
            if (close == std::string_view::npos)
                return std::nullopt;
            content.append(glob.substr(k, close + 2 - k));
            k = close + 2;
        } else if (c == '[') {
            // A '[' inside a class is escaped so RE2 does not read it as the start of a nested
            // class.
            content += "\\[";
            ++k;
        } else if (c == '\\') {
            if (k + 1 >= glob.size())
                return std::nullopt;
            auto next = char_at(glob, k + 1);
            // An escaped letter or digit stands for itself, so "\d" means the letter d rather than
            // RE2's digit class; other characters keep their backslash.
            if (!is_alphanumeric(next))
                content += '\\';
            content.append(next);
            k += 1 + next.size();
        } else if (c == ']' && k == start) {
            content += "\\]";
            ++k;
        } else if (c == ']') {
            // Example: "[!a-]" gives content "a-"; its dash becomes "\-", so the output is
            // "[^a\-/]" and not a range from a to '/'.
            if (negated && after_dash) {
                content.pop_back();
                content += "\\-";
            }
            out += '[';
            if (negated)
                out += '^';
            out += content;
            // The added '/' keeps a negated class from ever matching a slash, as '?' and '*' never
            // do in translate_glob.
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
    // Running off the end without ']' appends nothing; translate_glob then emits "\[" and
    // continues after the '['.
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
        // A run of stars is one token; it counts as a double star only when it begins a name.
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
            // A trailing backslash matches a literal backslash.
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
    // Every leading byte order mark is dropped, not just the first.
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
    // Anchoring is decided after the trailing '/' is cut and before the leading one is: "build/"
    // matches a name at any depth, while "/build" and "a/b" match only the whole relative path.
    rule.anchored = line.find('/') != std::string_view::npos;
    if (line.starts_with('/'))
        line.remove_prefix(1);
    if (line.empty())
        return std::nullopt;

    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_dot_nl(true);
    options.set_log_errors(false);
    // dot_nl lets the ".*" of a "**" cross newline bytes in names as well.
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
    // Unanchored rules see only the last name: "*.log" against "src/a.log" tests "a.log".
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
    // is_ignored checks these names before any rule, so no negated rule can bring such a folder
    // back.
    return name == "node_modules" || name == "target" || name == ".venv" || name == "dist";
}

// One file's rules as two sets: the unanchored rules, matched against the last name, and the
// anchored ones, matched against the relative path. `*_rules` maps a set's index to the rule's
// place in the file.
struct IgnoreSetMatcher {
    std::optional<RE2::Set> names;
    std::optional<RE2::Set> paths;
    std::vector<std::size_t> name_rules;
    std::vector<std::size_t> path_rules;
};

namespace {

RE2::Options rule_options()
{
    // The same options as parse_ignore_line, so a set gives the same verdicts as the rules matched
    // one by one.
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_dot_nl(true);
    options.set_log_errors(false);
    return options;
}

// The sets of the rules, or none when a set cannot be built (the rules are then matched one by
// one, with the same verdicts).
std::shared_ptr<const IgnoreSetMatcher> build_matcher(const std::vector<IgnoreRule>& rules)
{
    auto matcher = std::make_shared<IgnoreSetMatcher>();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        auto& set = rules[i].anchored ? matcher->paths : matcher->names;
        auto& index = rules[i].anchored ? matcher->path_rules : matcher->name_rules;
        if (!set)
            set.emplace(rule_options(), RE2::ANCHOR_BOTH);
        // Each rule's own pattern, already carrying ^ and $, is added; one refused pattern drops
        // the whole matcher.
        if (set->Add(rules[i].regex->pattern(), nullptr) < 0)
            return nullptr;
        index.push_back(i);
    }
    if ((matcher->names && !matcher->names->Compile()) || (matcher->paths && !matcher->paths->Compile()))
        return nullptr;
    return matcher;
}

// Raises `best` to the highest rule index of the set's matches that applies to the entry. False
// when the set could not run (its automaton ran out of memory).
bool scan_set(const RE2::Set& set, const std::vector<std::size_t>& index, const std::vector<IgnoreRule>& rules,
              std::string_view subject, bool is_dir, std::optional<std::size_t>& best)
{
    // Reused per thread so a lookup does not allocate a new vector each time.
    thread_local std::vector<int> hits;
    hits.clear();
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    // Match returns false both for no match and for an error; only the error kind tells them
    // apart, so no match still counts as having run.
    if (!set.Match(subject, &hits, &info))
        return info.kind == RE2::Set::kNoError;
    for (int hit : hits) {
        const std::size_t rule = index[static_cast<std::size_t>(hit)];
        // The sets know nothing of the folder-only flag, so it is applied here.
        if (rules[rule].dir_only && !is_dir)
            continue;
        // A higher index is a later line, which wins: with "*.log" then "!keep.log", "keep.log"
        // hits both and index 1 un-ignores it.
        if (!best || rule > *best)
            best = rule;
    }
    return true;
}

std::string_view last_name(std::string_view path)
{
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The verdict of one file's rules for a path relative to the file's folder: the last rule that
// matches decides; none when no rule matches.
std::optional<bool> set_verdict(const IgnoreRuleSet& set, std::string_view relative, bool is_dir)
{
    if (const IgnoreSetMatcher* m = set.matcher.get()) {
        std::optional<std::size_t> best;
        // `best` is the maximum over both sets, so file order holds across anchored and unanchored
        // rules alike.
        bool ran = (!m->names || scan_set(*m->names, m->name_rules, set.rules, last_name(relative), is_dir, best))
            && (!m->paths || scan_set(*m->paths, m->path_rules, set.rules, relative, is_dir, best));
        if (ran)
            return best ? std::optional<bool>(!set.rules[*best].negated) : std::nullopt;
    }
    // The fallback walks the rules from last to first, so its first match is that same last
    // matching rule.
    for (auto rule = set.rules.rbegin(); rule != set.rules.rend(); ++rule) {
        if (rule_matches(*rule, relative, is_dir))
            return !rule->negated;
    }
    return std::nullopt;
}

}  // namespace

bool is_ignored(const IgnoreRules& rules, std::string_view name, bool is_dir, std::string_view path)
{
    if (is_dir && is_always_ignored_dir(name))
        return true;
    // The last matching rule over all sets decides: the sets are asked from the last one back.
    for (auto set = rules.sets.rbegin(); set != rules.sets.rend(); ++set) {
        // A root set sees the whole path; a sub-folder's set sees the part below its base: base
        // "src" turns "src/a.c" into "a.c" and skips "srcx/a" and "src" itself.
        std::string_view relative = path;
        if (!set->base.empty()) {
            if (path.size() <= set->base.size() || !path.starts_with(set->base) || path[set->base.size()] != '/')
                continue;
            relative = path.substr(set->base.size() + 1);
        }
        // A set where no rule matches defers to the sets before it; no verdict at all means not
        // ignored.
        if (auto verdict = set_verdict(*set, relative, is_dir))
            return *verdict;
    }
    return false;
}

std::optional<std::string> read_small_text_file(int folder_fd, const char* name)
{
    // Nothing but a regular file is opened: a named pipe in the name's place stays closed.
    const int fd = platform::open_regular_at(folder_fd, name).value_or(platform::Fd()).release();
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
        && static_cast<std::uintmax_t>(info.st_size) <= max_ignore_file_bytes) {
        text.emplace();
        // The size is checked again while reading: the file may grow after fstat. One byte more
        // than the limit tells a file that grew past it.
        constexpr std::size_t most = max_ignore_file_bytes + 1;
        // One byte past st_size lets the read that finds end of file use the same buffer: st_size
        // 100 gives 101 bytes, 100 are read, then a read of 0 ends the loop with got at 100.
        text->resize(static_cast<std::size_t>(info.st_size) + 1);
        std::size_t got = 0;
        for (;;) {
            if (got == text->size()) {
                // A buffer full at the limit plus one means the file grew past the limit; reading
                // stops and the text is dropped below.
                if (got == most)
                    break;
                text->resize(std::min(most, got * 2));
            }
            const ssize_t n = ::read(fd, text->data() + got, text->size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A read error drops everything read so far; end of file keeps it.
                if (n < 0)
                    text.reset();
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (text && got > max_ignore_file_bytes)
            text.reset();
        if (text)
            text->resize(got);
    }
    ::close(fd);
    if (!text || !is_valid_utf8(*text))
        return std::nullopt;
    return text;
}

void add_ignore_text(IgnoreRules& rules, std::string base, std::string_view text)
{
    // operator[] creates an empty entry the first time a text is seen; filling it once lets later
    // folders with the same text share its rules and matcher.
    auto& parsed = rules.parsed[std::string(text)];
    if (!parsed) {
        auto fresh = std::make_shared<ParsedIgnoreText>();
        while (!text.empty()) {
            auto end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            // A '\r' is cut only from lines ended by '\n', so CRLF lines parse like LF ones.
            if (end != std::string_view::npos && line.ends_with('\r'))
                line.remove_suffix(1);
            if (auto rule = parse_ignore_line(line))
                fresh->rules.push_back(std::move(*rule));
        }
        fresh->matcher = build_matcher(fresh->rules);
        parsed = std::move(fresh);
    }
    // The set gets its own copy of the rule vector; the compiled expressions and matcher are
    // shared by pointer.
    rules.sets.push_back(IgnoreRuleSet{std::move(base), parsed->rules, parsed->matcher});
}

void load_dir_ignore_file(IgnoreRules& rules, int folder_fd, std::string base)
{
    if (auto text = read_small_text_file(folder_fd, ignore_file_name.data()))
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

IgnoreRules load_ignore_rules(int root_fd, const std::filesystem::path& root, std::string_view start, int& start_fd)
{
    IgnoreRules rules;
    rules.root = root;
    // The exclude file goes first, so every .gitignore, asked before it by is_ignored, can
    // override it.
    if (auto text = read_small_text_file(root_fd, ".git/info/exclude"))
        add_ignore_text(rules, "", *text);
    load_dir_ignore_file(rules, root_fd, "");
    // A separate handle on the root, so closing `current` on the way down never closes the
    // caller's root_fd; with an empty start it becomes start_fd itself.
    int current = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string rel;
    while (!start.empty() && current >= 0) {
        auto slash = start.find('/');
        std::string piece(start.substr(0, slash));
        start = slash == std::string_view::npos ? std::string_view{} : start.substr(slash + 1);
        // Empty pieces from a leading, doubled or trailing '/' are skipped.
        if (piece.empty())
            continue;
        const int next =
            platform::open_below_by_walk(current, piece, O_RDONLY | O_DIRECTORY).value_or(platform::Fd()).release();
        ::close(current);
        current = next;
        // A piece that cannot be opened as a folder ends the walk: start_fd is -1 and only the
        // rules gathered so far remain.
        if (current < 0)
            break;
        // The base is kept as valid UTF-8, so a raw name is passed through to_valid_utf8 before
        // joining.
        rel = join_rel_path(rel, is_valid_utf8(piece) ? piece : to_valid_utf8(piece));
        load_dir_ignore_file(rules, current, rel);
    }
    start_fd = current;
    return rules;
}

IgnoreRules load_ignore_rules(const std::filesystem::path& root, std::string_view start)
{
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Without a root handle the rules hold no sets, so only the always-skipped folder names are
    // ignored.
    if (root_fd < 0) {
        IgnoreRules rules;
        rules.root = root;
        return rules;
    }
    int start_fd = -1;
    IgnoreRules rules = load_ignore_rules(root_fd, root, start, start_fd);
    if (start_fd >= 0)
        ::close(start_fd);
    ::close(root_fd);
    return rules;
}

}  // namespace qm::code
