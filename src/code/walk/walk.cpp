#include "code/walk/walk.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <unicode/ucasemap.h>

#include "code/gitignore/braces.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/folder_handle.h"

namespace qm::code {

namespace {

using platform::Fd;

// A sub-folder's handle, never through a link; an invalid handle when it cannot be opened.
Fd open_folder_at(int parent, const char* name)
{
    return platform::open_below_by_walk(parent, name, O_RDONLY | O_DIRECTORY).value_or(Fd());
}

// The entries of an open folder, unsorted, with the types the listing reports ("." and ".."
// and the program's own temporary files left out). Only an entry of unknown type costs a stat.
std::vector<FolderEntry> list_entries(int fd, const std::function<bool(std::string_view)>& is_hidden_name)
{
    std::vector<FolderEntry> entries;
    alignas(8) char buffer[32768];
    for (;;) {
        ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t off = 0; off < n;) {
            auto* d = reinterpret_cast<dirent64*>(buffer + off);
            off += d->d_reclen;
            std::string_view raw = d->d_name;
            if (raw == "." || raw == "..")
                continue;
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = IFTODT(st.st_mode);
            }
            if (type == DT_REG && platform::is_own_temporary_name(raw))
                continue;
            FolderEntry entry;
            entry.raw = raw;
            entry.name = is_valid_utf8(raw) ? entry.raw : to_valid_utf8(raw);
            if (is_hidden_name && is_hidden_name(entry.name))
                continue;
            entry.is_folder = type == DT_DIR;
            entry.is_link = type == DT_LNK;
            entry.is_file = type == DT_REG;
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

void sort_entries(std::vector<FolderEntry>& entries)
{
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries)
        keys.push_back(sort_key(e.name));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (int c = keys[a].compare(keys[b]); c != 0)
            return c < 0;
        if (int c = entries[a].name.compare(entries[b].name); c != 0)
            return c < 0;
        return entries[a].raw < entries[b].raw;
    });
    std::vector<FolderEntry> sorted;
    sorted.reserve(entries.size());
    for (auto i : order)
        sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

std::vector<FolderEntry> read_sorted_at(int fd, const std::function<bool(std::string_view)>& is_hidden_name)
{
    auto entries = list_entries(fd, is_hidden_name);
    sort_entries(entries);
    return entries;
}

// Whether `path` is `base` or lies below it, compared name by name.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base)
{
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty())
            continue;  // a trailing separator
        if (p == path.end() || *p != *b)
            return false;
    }
    return true;
}

// The names of `full` below `root`, joined by '/', as they are on disk ("" for the root itself).
std::string relative_raw(const std::filesystem::path& root, const std::filesystem::path& full)
{
    auto f = full.begin();
    for (auto r = root.begin(); r != root.end() && f != full.end(); ++r) {
        if (r->empty())
            continue;  // a trailing separator
        ++f;
    }
    std::string rel;
    for (; f != full.end(); ++f) {
        if (f->empty())
            continue;
        if (!rel.empty())
            rel += '/';
        rel += f->native();
    }
    return rel;
}

// The regular file `rel` (raw names joined by '/') below the picked folder, opened from the picked
// folder's handle one name at a time; neither its folders nor the file itself through a link, and
// nothing that is not a regular file.
Fd open_file_below(const std::filesystem::path& root, std::string_view rel)
{
    auto folder = platform::open_folder(root);
    if (!folder)
        return Fd();
    return platform::open_regular_below_by_walk(folder->get(), rel).value_or(Fd());
}

// One folder on the walk's stack.
struct Frame {
    Fd fd;
    std::vector<FolderEntry> entries;
    std::size_t next = 0;
    std::string rel;  // the folder's relative text
    std::string abs;  // its absolute path as bytes
    std::size_t sets_before = 0;  // rule sets in force before the folder's own
    std::uint64_t depth = 1;
};

enum class Step { go_on, stop };

// The depth-first walk both tools share. `visit` sees every entry that is neither hidden nor in
// the program's own folders, with its relative text, and answers whether to enter a folder
// (nullopt stops the walk).
class Walker {
public:
    Walker(const WalkScope& scope, const std::filesystem::path& full, std::string_view actual) : m_scope(scope)
    {
        for (const auto& own : scope.own_dirs) {
            if (is_within(full, own))
                m_inside_own = true;
            else if (is_within(own, full))
                m_own.push_back(own.string());
        }
        m_start = full;
        m_start_rel = actual;
        // The picked folder is opened once; the start folder and everything below it are reached
        // from that handle, one name at a time, never through a link.
        Fd root(::open(scope.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int start_fd = -1;
        if (root.valid())
            m_rules = load_ignore_rules(root.get(), scope.root, relative_raw(scope.root, full), start_fd);
        m_start_fd = Fd(start_fd);
    }

    IgnoreRules& rules() { return m_rules; }

    // `visit(frame, entry, rel)` returns: -1 stop, 0 do not enter, 1 enter (folders).
    template <class Visit> void run(Visit&& visit)
    {
        if (m_inside_own)
            return;
        std::vector<Frame> stack;
        {
            Frame root;
            root.fd = std::move(m_start_fd);
            if (!root.fd.valid())
                return;
            root.entries = read_sorted_at(root.fd.get(), m_scope.is_hidden_name);
            root.rel = m_start_rel;
            root.abs = m_start.string();
            root.sets_before = m_rules.sets.size();
            stack.push_back(std::move(root));
        }
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.entries.size()) {
                m_rules.sets.resize(frame.sets_before);
                stack.pop_back();
                continue;
            }
            const FolderEntry& entry = frame.entries[frame.next++];
            if (entry.is_folder && is_own_dir(frame.abs, entry.raw))
                continue;
            std::string rel = join_rel_path(frame.rel, entry.name);
            int verdict = visit(frame, entry, rel);
            if (verdict < 0)
                return;
            if (verdict == 0 || !entry.is_folder)
                continue;
            Frame inner;
            inner.fd = open_folder_at(frame.fd.get(), entry.raw.c_str());
            inner.abs = frame.abs;
            if (!inner.abs.ends_with('/'))
                inner.abs += '/';
            inner.abs += entry.raw;
            inner.rel = std::move(rel);
            inner.depth = frame.depth + 1;
            inner.sets_before = m_rules.sets.size();
            if (inner.fd.valid()) {
                inner.entries = read_sorted_at(inner.fd.get(), m_scope.is_hidden_name);
                bool has_ignore_file = std::any_of(inner.entries.begin(), inner.entries.end(),
                                                   [](const FolderEntry& e) { return e.raw == ignore_file_name; });
                if (has_ignore_file)
                    load_dir_ignore_file(m_rules, inner.fd.get(), inner.rel);
            }
            stack.push_back(std::move(inner));  // `frame` is not used after this
        }
    }

private:
    bool is_own_dir(const std::string& folder_abs, const std::string& raw) const
    {
        if (m_own.empty())
            return false;
        std::string path = folder_abs;
        if (!path.ends_with('/'))
            path += '/';
        path += raw;
        return std::find(m_own.begin(), m_own.end(), path) != m_own.end();
    }

    const WalkScope& m_scope;
    IgnoreRules m_rules;
    std::vector<std::string> m_own;  // own folders below the start, as bytes without a final '/'
    bool m_inside_own = false;
    Fd m_start_fd;  // the start folder, until the walk takes it
    std::filesystem::path m_start;
    std::string m_start_rel;
};

// Appends one output line, joined by "\n" to the ones before.
void add_line(std::string& out, std::size_t& count, std::string_view line)
{
    if (count > 0)
        out += '\n';
    out.append(line);
    ++count;
}

// Searches one file's bytes line by line; false once the match limit is reached.
class FileSearcher {
public:
    explicit FileSearcher(const SearchQuery& query) : m_query(query) {}

    std::string take_output() { return std::move(m_out); }

    // Reads the open file into the reused buffer and searches it. False stops the walk.
    bool search_fd(int fd, std::string_view rel)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)
            || static_cast<std::uintmax_t>(st.st_size) > max_search_file_bytes)
            return true;
        const auto size = static_cast<std::size_t>(st.st_size);
        m_buffer.resize(max_search_file_bytes);
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::read(fd, m_buffer.data() + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return true;
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        return search_bytes(std::string_view(m_buffer.data(), got), rel);
    }

    bool search_bytes(std::string_view bytes, std::string_view rel)
    {
        if (!m_query.may_match(bytes, m_lowered))
            return true;
        if (is_binary(bytes))
            return true;
        if (!is_valid_utf8(bytes)) {
            m_decoded = to_valid_utf8(bytes);
            bytes = m_decoded;
        }
        const RE2* whole = m_query.whole_file_regex();
        if (whole != nullptr && std::memchr(bytes.data(), '\r', bytes.size()) == nullptr)
            return search_with_whole(bytes, rel, *whole);
        std::size_t number = 0;
        for (std::size_t start = 0; start < bytes.size();) {
            ++number;
            auto [line, next] = line_at(bytes, start);
            if (RE2::PartialMatch(line, m_query.regex()) && !add_match(rel, number, line))
                return false;
            start = next;
        }
        return true;
    }

private:
    // The line starting at `start` without its terminator ("\n" or "\r\n"), and where the next
    // line starts.
    static std::pair<std::string_view, std::size_t> line_at(std::string_view bytes, std::size_t start)
    {
        const char* nl = static_cast<const char*>(std::memchr(bytes.data() + start, '\n', bytes.size() - start));
        std::size_t end = nl ? static_cast<std::size_t>(nl - bytes.data()) : bytes.size();
        std::size_t next = nl ? end + 1 : end;
        std::string_view line = bytes.substr(start, end - start);
        if (nl && line.ends_with('\r'))
            line.remove_suffix(1);
        return {line, next};
    }

    // The whole file is searched for the leftmost match; only the line holding its start is
    // tested alone, and the search goes on from the next line. A line that matches alone would
    // have given a match of the whole text starting there, so no line is missed.
    bool search_with_whole(std::string_view bytes, std::string_view rel, const RE2& whole)
    {
        std::size_t line_start = 0;
        std::size_t number = 1;
        while (line_start < bytes.size()) {
            re2::StringPiece found;
            if (!whole.Match(bytes, line_start, bytes.size(), RE2::UNANCHORED, &found, 1))
                return true;
            std::size_t at = static_cast<std::size_t>(found.data() - bytes.data());
            // Move to the line that holds `at`.
            for (;;) {
                const char* nl =
                    static_cast<const char*>(std::memchr(bytes.data() + line_start, '\n', at - line_start));
                if (nl == nullptr)
                    break;
                line_start = static_cast<std::size_t>(nl - bytes.data()) + 1;
                ++number;
            }
            if (line_start >= bytes.size())
                return true;
            auto [line, next] = line_at(bytes, line_start);
            if (RE2::PartialMatch(line, m_query.regex()) && !add_match(rel, number, line))
                return false;
            line_start = next;
            ++number;
        }
        return true;
    }

    bool add_match(std::string_view rel, std::size_t number, std::string_view line)
    {
        std::string text;
        text.reserve(rel.size() + 16 + std::min(line.size(), std::size_t{1300}));
        text.append(rel);
        text += ':';
        text += std::to_string(number);
        text += ':';
        if (line.size() <= max_match_line_chars || count_chars(line) <= max_match_line_chars) {
            text.append(line);
        } else {
            text += first_chars(line, max_match_line_chars);
            text += "...";
        }
        add_line(m_out, m_count, text);
        return m_count < max_search_matches;
    }

    const SearchQuery& m_query;
    std::vector<char> m_buffer;
    std::string m_decoded;
    std::string m_lowered;
    std::string m_out;
    std::size_t m_count = 0;
};

// Pieces of a glob split at commas that stand outside braces.
std::vector<std::string_view> split_top_level(std::string_view glob)
{
    std::vector<std::string_view> pieces;
    std::size_t depth = 0, start = 0;
    for (std::size_t i = 0; i < glob.size(); ++i) {
        if (glob[i] == '{')
            ++depth;
        else if (glob[i] == '}' && depth > 0)
            --depth;
        else if (glob[i] == ',' && depth == 0) {
            pieces.push_back(glob.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(glob.substr(start));
    return pieces;
}

std::shared_ptr<const RE2> compile_search(const std::string& text)
{
    RE2::Options options;
    options.set_log_errors(false);
    auto regex = std::make_shared<const RE2>(text, options);
    if (!regex->ok())
        return nullptr;
    return regex;
}

// Required literals shorter than this select too many files to be worth looking for.
constexpr int min_atom_chars = 3;

// Whether a literal text can be looked for in a file's raw bytes: the search decodes ill-formed
// parts to U+FFFD first, and a valid UTF-8 text without U+FFFD (which never begins with a
// continuation byte) occurs in the decoded text only where its bytes stand in the raw ones.
bool is_raw_searchable(std::string_view literal)
{
    return is_valid_utf8(literal) && literal.find("\xEF\xBF\xBD") == std::string_view::npos;
}

// Whether RE2 reads the pattern as a plain text: it holds no meta character.
bool has_no_meta(std::string_view pattern)
{
    return pattern.find_first_of("\\.+*?()|[]{}^$") == std::string_view::npos;
}

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The bytes with ASCII capitals made small, eight at a time.
void ascii_lower(std::string_view bytes, std::string& out)
{
    out.resize(bytes.size());
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t high = 0x8080808080808080ULL;
        // High bit of each byte set where the byte (below 0x80) lies in 'A'..'Z'.
        const std::uint64_t low7 = word & ~high;
        const std::uint64_t above_a = low7 + ones * (0x80 - 'A');
        const std::uint64_t above_z = low7 + ones * (0x80 - 'Z' - 1);
        const std::uint64_t upper = above_a & ~above_z & ~word & high;
        word |= upper >> 2;
        std::memcpy(out.data() + i, &word, 8);
    }
    for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
}

bool contains(std::string_view haystack, std::string_view needle)
{
    if (needle.size() > haystack.size())
        return false;
    if (needle.empty())
        return true;
    return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

std::string sort_key(std::string_view name)
{
    std::string key(name);
    bool ascii = true;
    for (char& c : key) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (ascii)
        return key;
    // One case map per thread (ICU's maps are not shared between threads), closed with it.
    struct CloseMap {
        void operator()(UCaseMap* map) const { ucasemap_close(map); }
    };
    thread_local std::unique_ptr<UCaseMap, CloseMap> owned([] {
        UErrorCode status = U_ZERO_ERROR;
        return ucasemap_open("", 0, &status);
    }());
    UCaseMap* map = owned.get();
    if (map == nullptr)
        return std::string(name);
    std::string lower(name.size() * 3 + 4, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, lower.data(), static_cast<int32_t>(lower.size()), name.data(),
                                     static_cast<int32_t>(name.size()), &status);
    if (U_FAILURE(status))
        return std::string(name);
    lower.resize(static_cast<std::size_t>(n));
    return lower;
}

std::vector<FolderEntry> read_dir_sorted(const std::filesystem::path& folder,
                                         const std::function<bool(std::string_view)>& is_hidden_name)
{
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return {};
    return read_sorted_at(fd.get(), is_hidden_name);
}

std::string list_folder(const WalkScope& scope, const std::filesystem::path& full, std::string_view actual,
                        std::uint64_t depth)
{
    const std::uint64_t max_depth = depth == 0 ? 1 : std::min(depth, max_list_depth);
    Walker walker(scope, full, actual);
    std::string out;
    std::size_t count = 0;
    walker.run([&](const Frame& frame, const FolderEntry& entry, const std::string& rel) {
        if (is_ignored(walker.rules(), entry.name, entry.is_folder, rel))
            return 0;
        if (count >= max_list_lines)
            return -1;
        add_line(out, count, rel);
        if (entry.is_folder)
            out += '/';
        return frame.depth < max_depth ? 1 : 0;
    });
    return out;
}

bool glob_allows(const GlobFilter& filter, std::string_view rel)
{
    for (const auto& rule : filter.exclude) {
        if (rule_matches(rule, rel, false))
            return false;
    }
    if (filter.include.empty())
        return true;
    return std::any_of(filter.include.begin(), filter.include.end(),
                       [&](const IgnoreRule& rule) { return rule_matches(rule, rel, false); });
}

std::optional<SearchQuery> SearchQuery::compile(std::string_view pattern, std::optional<std::string_view> glob)
{
    if (pattern.empty())
        return std::nullopt;
    SearchQuery query;
    std::string text(pattern);
    query.m_regex = compile_search(text);
    if (!query.m_regex) {
        text = escape_regex_text(pattern);
        query.m_regex = compile_search(text);
        if (!query.m_regex)
            return std::nullopt;
    }
    // Text anchors and inline flags (which could turn multi-line off) would make the whole-file
    // pass unsound; such patterns are tested line by line only.
    bool line_local = text.find("\\A") == std::string::npos && text.find("\\z") == std::string::npos
        && text.find("(?") == std::string::npos;
    if (line_local)
        query.m_whole = compile_search("(?m)" + text);
    query.set_prefilter(pattern, text);

    std::string trimmed = glob ? trim_white_space(*glob) : std::string();
    if (trimmed.empty())
        return query;
    GlobFilter filter;
    for (auto piece : split_top_level(trimmed)) {
        std::string part = trim_white_space(piece);
        bool exclude = part.starts_with('!');
        if (exclude)
            part.erase(0, 1);
        auto expansions = expand_braces(part);
        if (!expansions)
            return std::nullopt;
        for (const auto& expansion : *expansions) {
            if (auto rule = parse_ignore_line(expansion))
                (exclude ? filter.exclude : filter.include).push_back(std::move(*rule));
        }
    }
    query.m_filter = std::move(filter);
    return query;
}

void SearchQuery::set_prefilter(std::string_view pattern, const std::string& text)
{
    // The literal form of a pattern RE2 refused is searched as the pattern's own text.
    const bool literal = text != pattern || has_no_meta(pattern);
    if (literal && is_raw_searchable(pattern)) {
        m_literal = pattern;
        return;
    }
    // Inline flags could make the expression match without regard to case (and Unicode folding
    // reaches beyond ASCII), so only expressions without them are filtered by their literals.
    if (text.find("(?") != std::string::npos)
        return;
    auto filtered = std::make_shared<re2::FilteredRE2>(min_atom_chars);
    RE2::Options options;
    options.set_log_errors(false);
    int id = 0;
    if (filtered->Add(text, options, &id) != RE2::NoError)
        return;
    std::vector<std::string> atoms;
    filtered->Compile(&atoms);
    if (atoms.empty())
        return;
    m_filtered = std::move(filtered);
    m_atoms = std::move(atoms);
}

bool SearchQuery::may_match(std::string_view bytes, std::string& scratch) const
{
    if (!m_literal.empty())
        return contains(bytes, m_literal);
    if (!m_filtered)
        return true;
    // The atoms are in lower case: they are looked for in the bytes made small. A match holds its
    // ASCII literals as they stand, so the atom is there; atoms beyond ASCII count as present
    // (their bytes could come from a U+FFFD the decoding adds).
    ascii_lower(bytes, scratch);
    std::vector<int> found;
    for (std::size_t i = 0; i < m_atoms.size(); ++i) {
        if (!is_ascii(m_atoms[i]) || contains(scratch, m_atoms[i]))
            found.push_back(static_cast<int>(i));
    }
    std::vector<int> potential;
    m_filtered->AllPotentials(found, &potential);
    return !potential.empty();
}

std::string search_folder(const WalkScope& scope, const SearchQuery& query, const std::filesystem::path& full,
                          std::string_view actual)
{
    Walker walker(scope, full, actual);
    FileSearcher searcher(query);
    std::uint64_t files = 0;
    walker.run([&](const Frame& frame, const FolderEntry& entry, const std::string& rel) {
        if (entry.is_link)
            return 0;
        if (is_ignored(walker.rules(), entry.name, entry.is_folder, rel))
            return 0;
        if (entry.is_folder)
            return 1;
        if (!entry.is_file)
            return 0;
        if (query.filter() && !glob_allows(*query.filter(), rel))
            return 0;
        if (files >= scope.file_limit)
            return -1;
        ++files;
        Fd fd(::openat(frame.fd.get(), entry.raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid())
            return 0;
        return searcher.search_fd(fd.get(), rel) ? 0 : -1;
    });
    return searcher.take_output();
}

std::string search_single_file(const WalkScope& scope, const SearchQuery& query, const std::filesystem::path& full,
                               std::string_view actual)
{
    if (query.filter() && !glob_allows(*query.filter(), actual))
        return {};
    FileSearcher searcher(query);
    Fd fd = open_file_below(scope.root, relative_raw(scope.root, full));
    if (fd.valid())
        searcher.search_fd(fd.get(), actual);
    return searcher.take_output();
}

}  // namespace qm::code
