#pragma once
// Ignore rules of the list and search walks: the ".gitignore" files of the picked folder and its
// sub-folders, the repository's exclude file, and four folder names that are always skipped.
// One line of an ignore file becomes an `IgnoreRule`: its glob translated to an anchored RE2
// expression (linear time, whatever the outside text says) and three flags. Matching is
// tri-state: a rule ignores, a negated rule takes an earlier verdict back, and the last rule that
// matches decides. The same line parser and matcher serve the search tool's glob filter.
//
// Paths here are relative texts with '/' between names; the empty text is the picked folder.
// Threads: pure functions and plain values; an `IgnoreRules` belongs to the one walk that built
// it. Compiled expressions are shared read-only between copies of a rule.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace qm::code {

struct IgnoreRule {
    std::shared_ptr<const re2::RE2> regex;  // "^" + translated glob + "$", case-insensitive
    bool negated = false;  // the line began with '!': a match un-ignores
    bool dir_only = false;  // the pattern ended with '/': folders only
    bool anchored = false;  // the pattern held a '/': matched against the whole relative path
};

// The rules of one ignore file and the folder it belongs to ("" for the picked folder).
struct IgnoreRuleSet {
    std::string base;
    std::vector<IgnoreRule> rules;
};

// The rules in force during one walk. The walk uses `sets` as a stack: it notes the size before
// it adds a sub-folder's set and cuts back to it when it leaves that sub-folder.
struct IgnoreRules {
    std::filesystem::path root;  // the picked folder's canonical path
    std::vector<IgnoreRuleSet> sets;
};

// The largest ignore file read; a larger one contributes nothing.
inline constexpr std::uintmax_t max_ignore_file_bytes = 1048576;
inline constexpr std::string_view ignore_file_name = ".gitignore";

// The rules in force for the folder `start` below `root`: the exclude file (.git/info/exclude),
// then the ".gitignore" of the root and of every folder on the way down to `start`.
IgnoreRules load_ignore_rules(const std::filesystem::path& root, std::string_view start);
// Appends the set of `folder`'s ".gitignore" when that file can be read.
void load_dir_ignore_file(IgnoreRules& rules, const std::filesystem::path& folder, std::string base);
// Parses a file's text line by line and appends its set, also when no line gave a rule.
void add_ignore_text(IgnoreRules& rules, std::string base, std::string_view text);
// The text of a regular file of at most `max_ignore_file_bytes` that is valid UTF-8.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path);

// One line of an ignore file (or one glob of the search filter); none for blank lines, comments,
// lines that leave no pattern and patterns RE2 refuses.
std::optional<IgnoreRule> parse_ignore_line(std::string_view line);
// The regular expression (without the anchors) of a gitignore glob.
std::string translate_glob(std::string_view glob);
// Puts a backslash before the character when it is one of the regular-expression meta characters
// that globs and literal search texts escape.
void append_escaped(std::string& out, std::string_view character);
// The text with every meta character escaped: a search pattern taken literally.
std::string escape_regex_text(std::string_view text);

bool rule_matches(const IgnoreRule& rule, std::string_view path, bool is_dir);
// The verdict for one directory entry: `name` is its own name, `path` its relative path.
bool is_ignored(const IgnoreRules& rules, std::string_view name, bool is_dir, std::string_view path);
// Folder names skipped whatever the rules say.
bool is_always_ignored_dir(std::string_view name);

// `name` alone when `base` is empty, else base + "/" + name.
std::string join_rel_path(std::string_view base, std::string_view name);

}  // namespace qm::code
