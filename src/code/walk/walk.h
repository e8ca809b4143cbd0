#pragma once
// The walks of the list and search tools: a picked folder read depth-first in a fixed,
// case-insensitive name order, leaving out what the ignore rules ignore, git metadata names, and
// the program's own data folder (its preferences, the local programs' settings and checkpoint
// copies), whatever folder the user picked. Symbolic links are listed but never followed.
//
// Handles: the picked folder is opened once per call, and the start folder, every folder below it,
// every ignore file and every searched file are opened relative to their folder's handle, folders
// with O_NOFOLLOW | O_DIRECTORY and files with O_NOFOLLOW. A folder swapped for a link while a
// walk runs therefore ends that branch of the walk instead of leading outside the picked folder.
// Only what the listing reports as a regular file is opened, with O_NONBLOCK, and read only once
// fstat confirms it: a named pipe, a socket or a device is listed but never opened, so a writer
// waiting on a pipe stays waiting.
//
// Speed: folders are read through descriptors with the entry types the listing reports, no
// per-entry stat; each ignore file text is compiled once per walk and matched as one set; files
// are read into one reused buffer and first checked for a text every match needs (the pattern
// itself when it is a plain text, else the required literals RE2's FilteredRE2 finds), so most
// files are skipped before any UTF-8 check or regular expression; the expression then runs over
// the whole buffer, line by line only where it matched. Every expression from outside runs on
// RE2, in linear time.
//
// Threads: each call works on its own values and may run on any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/gitignore/ignore_rules.h"
#include "code/text_rules.h"

namespace re2 {
class RE2;
class FilteredRE2;
}  // namespace re2

namespace qm::code {

// What a walk may see.
struct WalkScope {
    std::filesystem::path root;  // the picked folder, canonical
    std::vector<std::filesystem::path> own_dirs;  // canonical folders no walk enters
    std::uint64_t file_limit = 20000;  // the most files one search reads
    // Names a walk never shows nor enters (git metadata names).
    std::function<bool(std::string_view)> is_hidden_name;
};

// One entry of a folder as the walks see it.
struct FolderEntry {
    std::string name;  // the name as text, each ill-formed UTF-8 part replaced by U+FFFD
    std::string raw;  // the name's bytes on disk
    bool is_folder = false;  // a folder, not a link
    bool is_link = false;
    bool is_file = false;  // a regular file: the only kind a search opens
};

inline constexpr std::uint64_t max_list_depth = 8;
inline constexpr std::size_t max_list_lines = 2000;
inline constexpr std::size_t max_search_matches = 200;
inline constexpr std::uintmax_t max_search_file_bytes = max_text_file_bytes;
inline constexpr std::size_t max_match_line_chars = 300;

// The folder's entries without hidden names and without the program's own temporary files (a
// write's new text before it takes its name; a folder of such a name is the user's), sorted by
// their lower-cased names (Unicode rules, compared as UTF-8 bytes), equal ones by the names
// themselves. A folder that cannot be listed gives no entries.
std::vector<FolderEntry> read_dir_sorted(const std::filesystem::path& folder,
                                         const std::function<bool(std::string_view)>& is_hidden_name);
// The comparison key of a name: the name lower-cased by Unicode rules.
std::string sort_key(std::string_view name);

// The listing of the folder `full`, whose relative text is `actual`: one line a path ("/" after
// folders), `depth` levels (0 counts as 1, more than 8 as 8), at most 2000 lines, joined by "\n".
std::string list_folder(const WalkScope& scope, const std::filesystem::path& full, std::string_view actual,
                        std::uint64_t depth);

// The search tool's optional file filter.
struct GlobFilter {
    std::vector<IgnoreRule> include;  // a file must match one, unless empty
    std::vector<IgnoreRule> exclude;  // a file matching one is left out
};
bool glob_allows(const GlobFilter& filter, std::string_view rel);

// A compiled search: the expression and the optional filter.
class SearchQuery {
public:
    // The pattern as a regular expression (case-sensitive), or taken literally when RE2 refuses
    // it; the glob split at top-level commas, "!" pieces excluding, braces expanded. nullopt
    // ("bad_args") for an empty pattern, a pattern refused both ways, or a glob whose braces
    // expand past their caps.
    static std::optional<SearchQuery> compile(std::string_view pattern, std::optional<std::string_view> glob);

    const std::optional<GlobFilter>& filter() const { return m_filter; }
    const re2::RE2& regex() const { return *m_regex; }
    // The expression in multi-line form, run over a whole file first; none when the pattern could
    // then miss a line that matches alone (text anchors, inline flags).
    const re2::RE2* whole_file_regex() const { return m_whole.get(); }
    // Whether a file's raw bytes may hold a matching line: false only when they lack a text that
    // every match needs. `scratch` is a buffer the caller reuses between files.
    bool may_match(std::string_view bytes, std::string& scratch) const;

private:
    void set_prefilter(std::string_view pattern, const std::string& text);

    std::shared_ptr<const re2::RE2> m_regex;
    std::string m_literal;  // the pattern when it is a plain text, matched as it stands
    // The expression's required literals (lower case, as FilteredRE2 gives them); none when the
    // expression needs no literal of at least `min_atom_chars` or could match case-insensitively.
    std::shared_ptr<const re2::FilteredRE2> m_filtered;
    std::vector<std::string> m_atoms;
    std::shared_ptr<const re2::RE2> m_whole;
    std::optional<GlobFilter> m_filter;
};

// The matching lines "{rel}:{line}:{text}" below the folder `full`, whose relative text is
// `actual`, in walk order; at most 200, from at most `file_limit` files that pass the filter.
std::string search_folder(const WalkScope& scope, const SearchQuery& query, const std::filesystem::path& full,
                          std::string_view actual);
// The matching lines of one file (no ignore rules; the filter still applies). The file is opened
// from the picked folder down, never through a link.
std::string search_single_file(const WalkScope& scope, const SearchQuery& query, const std::filesystem::path& full,
                               std::string_view actual);

}  // namespace qm::code
