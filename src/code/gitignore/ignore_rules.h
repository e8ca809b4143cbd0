#pragma once
// Ignore rules of the list and search walks: the ".gitignore" files of the picked folder and its
// sub-folders, the repository's exclude file, and four folder names that are always skipped.
// One line of an ignore file becomes an `IgnoreRule`: its glob translated to an anchored RE2
// expression (linear time, whatever the outside text says) and three flags. Matching is
// tri-state: a rule ignores, a negated rule takes an earlier verdict back, and the last rule that
// matches decides. The same line parser and matcher serve the search tool's glob filter.
//
// Paths here are relative texts with '/' between names; the empty text is the picked folder.
// Ignore files are read through folder handles (openat), never by a path from the picked folder
// down, so a folder swapped for a link while a walk runs cannot make it read rules from outside.
//
// Speed: the rules of one file are matched as one set (two RE2::Set, one over the last name for
// the unanchored rules and one over the relative path for the anchored ones), and a walk parses
// each distinct file text once, however many folders hold a copy of it.
//
// Threads: pure functions and plain values; an `IgnoreRules` belongs to the one walk that built
// it. Compiled expressions are shared read-only between copies of a rule.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The compiled form of one file's rules as sets (internal to the matcher).
struct IgnoreSetMatcher;

// The rules of one ignore file and the folder it belongs to ("" for the picked folder).
struct IgnoreRuleSet {
    std::string base;
    std::vector<IgnoreRule> rules;
    // The same rules as sets; none when they could not be compiled so, and then `is_ignored`
    // matches them one by one.
    std::shared_ptr<const IgnoreSetMatcher> matcher;
};

// One file's text parsed: its rules and their sets, shared by every folder holding that text.
struct ParsedIgnoreText {
    std::vector<IgnoreRule> rules;
    std::shared_ptr<const IgnoreSetMatcher> matcher;
};

// The rules in force during one walk. The walk uses `sets` as a stack: it notes the size before
// it adds a sub-folder's set and cuts back to it when it leaves that sub-folder.
struct IgnoreRules {
    std::filesystem::path root;  // the picked folder's canonical path
    std::vector<IgnoreRuleSet> sets;
    // The file texts this walk has parsed already, by their text.
    std::unordered_map<std::string, std::shared_ptr<const ParsedIgnoreText>> parsed;
};

// The largest ignore file read; a larger one contributes nothing.
inline constexpr std::uintmax_t max_ignore_file_bytes = 1048576;
inline constexpr std::string_view ignore_file_name = ".gitignore";

// The rules in force for the folder `start` (raw names joined by '/') below the picked folder
// `root`, whose open handle is `root_fd`: the exclude file (.git/info/exclude), then the
// ".gitignore" of the root and of every folder on the way down to `start`. Each folder on the way
// is opened from the one before it without following a link; the handle of `start` itself is
// returned in `start_fd` (owned by the caller; -1 when a name on the way is no longer a folder,
// and the rules then stop there).
IgnoreRules load_ignore_rules(int root_fd, const std::filesystem::path& root, std::string_view start, int& start_fd);
// The same from the picked folder's path, for callers without a handle.
IgnoreRules load_ignore_rules(const std::filesystem::path& root, std::string_view start);
// Appends the set of the ".gitignore" in the open folder `folder_fd` when that file can be read.
void load_dir_ignore_file(IgnoreRules& rules, int folder_fd, std::string base);
// Parses a file's text line by line and appends its set, also when no line gave a rule.
void add_ignore_text(IgnoreRules& rules, std::string base, std::string_view text);
// The text of a regular file of at most `max_ignore_file_bytes` that is valid UTF-8: `name`
// relative to the open folder `folder_fd` (a final link is followed, as a path would be); nothing
// else is opened.
std::optional<std::string> read_small_text_file(int folder_fd, const char* name);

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
