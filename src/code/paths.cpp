/*
 * Confines a path text to a root folder in two steps. check_relative_path cleans and splits the
 * text by lexical rules alone. resolve_inside_folder then walks the joined path on disk up to its
 * deepest existing ancestor, canonicalizes that ancestor and appends the missing names again. The
 * result is checked again on the names the disk reports, for git names and the own folders.
 * resolve_relative_path and resolve_tool_path chain both steps and wrap each refusal as
 * coding_path_outside, while resolve_recorded_path resolves only the parent, so a final link is
 * never followed.
 */
#include "code/paths.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"

namespace qm::code {

namespace fs = std::filesystem;

namespace {

// Only A to Z change; bytes at or above 0x80 pass through unchanged, so non-ASCII names compare
// byte for byte.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An empty list gives the empty text, which stands for the folder itself in ToolPath.
std::string join_names(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty())
            out += '/';
        out += name;
    }
    return out;
}

// The names of a path relative to root; none when it is not below root.
std::optional<std::vector<std::string>> names_below(const fs::path& path, const fs::path& root)
{
    if (!is_within(path, root))
        return std::nullopt;
    std::vector<std::string> names;
    // p moves one component for each component of root, so after the loop it points at the first
    // name below root; is_within above guarantees that path holds those components.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            break;  // a root given with a trailing separator
    }
    for (; p != path.end(); ++p) {
        // Empty and "." components, such as those from a trailing separator, are not names.
        if (!p->empty() && *p != ".")
            names.push_back(p->string());
    }
    return names;
}

enum class Probe { exists, absent, denied, failed };

// symlink_status does not follow a final link, so a dangling link counts as existing here and is
// refused later when canonical fails on it.
Probe probe_link(const fs::path& path)
{
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (!ec)
        return Probe::exists;
    // ENOTDIR means some component is not a directory; it is treated like absence so the walk
    // keeps climbing.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return Probe::absent;
    if (ec == std::errc::permission_denied)
        return Probe::denied;
    return Probe::failed;
}

bool all_valid_utf8(const std::vector<std::string>& names)
{
    return std::all_of(names.begin(), names.end(), [](const std::string& n) { return is_valid_utf8(n); });
}

}  // namespace

ResultCode to_result_code(PathProblem problem)
{
    switch (problem) {
    case PathProblem::empty: return ResultCode::empty;
    case PathProblem::absolute: return ResultCode::absolute;
    case PathProblem::outside: return ResultCode::outside;
    case PathProblem::git: return ResultCode::git;
    case PathProblem::symlink: return ResultCode::symlink;
    case PathProblem::own: return ResultCode::own;
    case PathProblem::reserved: return ResultCode::reserved;
    case PathProblem::bad: return ResultCode::bad;
    }
    // Reached only for a value outside the enumerators.
    return ResultCode::bad;
}

const char* to_string(PathProblem problem)
{
    return to_string(to_result_code(problem));
}

CodeError path_error(PathProblem problem)
{
    // Every problem shares the outer code; the specific problem travels as the detail.
    return CodeError{ResultCode::coding_path_outside, to_result_code(problem)};
}

bool is_within(const fs::path& path, const fs::path& base)
{
    auto p = path.begin();
    // For base "/r/a" and path "/r/ab", "ab" differs from "a", so the result is false; the path
    // "/r/a" itself gives true.
    for (auto b = base.begin(); b != base.end(); ++b) {
        if (b->empty())
            continue;  // the empty name after a trailing separator
        if (p == path.end() || *p != *b)
            return false;
        ++p;
    }
    return true;
}

bool is_inside_own_dir(const fs::path& path, const std::vector<fs::path>& own_dirs)
{
    return std::any_of(own_dirs.begin(), own_dirs.end(), [&](const fs::path& own) { return is_within(path, own); });
}

bool is_git_name(std::string_view name)
{
    // For example, ".GIT" lowers to ".git". ".git. ." and "GIT~1 " lose their trailing dots and
    // spaces to match. ".git:x" matches by its prefix.
    std::string lower = ascii_lower(name);
    if (lower == ".git")
        return true;
    std::string trimmed = lower;
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' '))
        trimmed.pop_back();
    if (trimmed == "git~1" || trimmed == ".git")
        return true;
    return lower.size() >= 5 && lower.starts_with(".git:");
}

bool is_reserved_name(std::string_view name)
{
    if (name.find(':') != std::string_view::npos)
        return true;
    // Only the part before the first dot counts, with trailing spaces removed. "con.txt" gives CON
    // and "Com3 .log" gives COM3, both reserved. "COM0" and "COM10" are not, as the base must be
    // four long and end in 1 to 9.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    std::string upper = ascii_upper(base);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" || upper == "CONOUT$")
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1'
        && upper[3] <= '9';
}

std::expected<std::vector<std::string>, PathProblem> check_relative_path(std::string_view text, NameRules rules)
{
    const bool page = rules == NameRules::page;
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(PathProblem::bad);
    if (page && !is_valid_utf8(text))
        return std::unexpected(PathProblem::bad);
    // A leading separator is refused under both rules, although under recorded rules '\\' is
    // otherwise an ordinary byte.
    if (!text.empty() && (text[0] == '/' || text[0] == '\\'))
        return std::unexpected(PathProblem::absolute);
    if (page && text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':')
        return std::unexpected(PathProblem::absolute);

    auto is_separator = [&](char c) { return c == '/' || (c == '\\' && page); };
    std::vector<std::string> names;
    std::size_t start = 0;
    // With `<=`, the piece after the last separator is taken even when it is empty; start passes
    // the size only once end has reached it.
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        std::string_view name = text.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".")
            continue;
        // ".." is applied lexically, before any disk access, so "a/../b" gives [b] without looking
        // at a. In "a/../..", the second ".." has nothing to pop and is refused.
        if (name == "..") {
            if (names.empty())
                return std::unexpected(PathProblem::outside);
            names.pop_back();
            continue;
        }
        if (page ? is_git_name(name) : ascii_lower(name) == ".git")
            return std::unexpected(PathProblem::git);
        if (page && is_reserved_name(name))
            return std::unexpected(PathProblem::reserved);
        names.emplace_back(name);
    }
    // "", ".", "./" and "a/.." all end here with no names.
    if (names.empty())
        return std::unexpected(PathProblem::empty);
    return names;
}

std::expected<ToolPath, PathProblem> resolve_inside_folder(const fs::path& root, const std::vector<std::string>& names,
                                                           const std::vector<fs::path>& own_dirs, NameRules rules)
{
    fs::path current = root;
    for (const std::string& name : names)
        current /= name;
    std::vector<std::string> missing;  // last name first
    // For root /r and names [a,b,c] with only /r/a present, missing becomes [c,b], the walk stops
    // at /r/a, and b then c are appended to its canonical path.
    for (;;) {
        Probe probe = probe_link(current);
        if (probe == Probe::exists)
            break;
        // An error other than denial or absence, such as too many link levels, is reported as
        // symlink.
        if (probe == Probe::denied)
            return std::unexpected(PathProblem::bad);
        if (probe == Probe::failed)
            return std::unexpected(PathProblem::symlink);
        if (!current.has_filename())
            return std::unexpected(PathProblem::outside);
        missing.push_back(current.filename().string());
        fs::path parent = current.parent_path();
        // The walk may reach root but never climb above it, so a missing root gives outside.
        if (parent == current || !is_within(parent, root))
            return std::unexpected(PathProblem::outside);
        current = parent;
    }
    std::error_code ec;
    // canonical follows every link in the existing part, including its last name; a link leading
    // out of root is refused here.
    fs::path full = fs::canonical(current, ec);
    if (ec || !is_within(full, root))
        return std::unexpected(PathProblem::symlink);
    for (auto name = missing.rbegin(); name != missing.rend(); ++name)
        full /= *name;

    // The rules are checked again on the resolved names, because a link inside root that points to
    // its .git folder yields ".git" only here.
    auto below = names_below(full, root);
    if (!below)
        return std::unexpected(PathProblem::outside);
    if (rules == NameRules::page && !all_valid_utf8(*below))
        return std::unexpected(PathProblem::bad);
    if (std::any_of(below->begin(), below->end(), [](const std::string& n) { return is_git_name(n); }))
        return std::unexpected(PathProblem::git);
    if (is_inside_own_dir(full, own_dirs))
        return std::unexpected(PathProblem::own);
    // shown keeps the requested names and actual the names on disk; existed is true only when the
    // walk found the whole path.
    return ToolPath{join_names(names), join_names(*below), full, missing.empty()};
}

std::expected<ToolPath, PathProblem> resolve_recorded_path(const fs::path& root, std::string_view text,
                                                           const std::vector<fs::path>& own_dirs)
{
    auto names = check_relative_path(text, NameRules::recorded);
    if (!names)
        return std::unexpected(names.error());
    // A successful check always has at least one name, so back() has an element.
    std::string last = names->back();
    names->pop_back();
    // With a single name the parent is root itself, which is not probed.
    ToolPath parent{"", "", root, true};
    if (!names->empty()) {
        auto resolved = resolve_inside_folder(root, *names, own_dirs, NameRules::recorded);
        if (!resolved)
            return std::unexpected(resolved.error());
        parent = std::move(*resolved);
    }
    ToolPath path;
    // The last name is appended without canonical, so a link there is the path itself, never its
    // target.
    path.full = parent.full / last;
    if (is_inside_own_dir(path.full, own_dirs))
        return std::unexpected(PathProblem::own);
    std::error_code ec;
    (void)fs::symlink_status(path.full, ec);
    // Any error from symlink_status, not only absence, counts as not existing.
    path.existed = !ec;
    path.shown = parent.shown.empty() ? last : parent.shown + "/" + last;
    path.actual = parent.actual.empty() ? last : parent.actual + "/" + last;
    return path;
}

CodeResult<ToolPath> resolve_relative_path(const ToolContext& context, std::string_view text)
{
    // The default page rules apply here.
    auto names = check_relative_path(text);
    if (!names)
        return std::unexpected(path_error(names.error()));
    auto resolved = resolve_inside_folder(context.root, *names, context.own_dirs);
    if (!resolved)
        return std::unexpected(path_error(resolved.error()));
    return std::move(*resolved);
}

CodeResult<ToolPath> resolve_tool_path(const ToolContext& context, std::string_view text)
{
    std::string trimmed = trim_white_space(text);
    // The trimmed text only decides whether the folder itself is meant; the root is returned with
    // empty names and existed set.
    if (trimmed.empty() || trimmed == "." || trimmed == "./")
        return ToolPath{"", "", context.root, true};
    return resolve_relative_path(context, text);
}

}  // namespace qm::code
