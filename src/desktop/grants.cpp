/*
 * Builds the grant table from capabilities and answers each page call's check. add turns every
 * remote pattern into an origin plus a path glob and resolves every permission identifier through
 * the resolver, merging their allowed and denied commands into one entry per capability. check
 * walks all entries: an entry counts only when it names the command, the page URL parsed, one of
 * its window globs matches the label, and the page is a local page it grants or matches one of its
 * remote patterns. document_origin and window_origins write origins in one serialized form, so
 * they can be compared as text.
 */
#include "desktop/grants.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/url.h"

namespace qm::desktop {

struct GrantTable::RemotePattern {
    url::Origin origin;
    std::string path_glob;  // matched against the page URL's path
};

struct GrantTable::Entry {
    std::vector<std::string> windows;
    bool local_pages = false;
    std::vector<RemotePattern> remotes;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
};

// On a mismatch after a star, the pattern resumes just past that star and the label one character
// further than the last try. For "a*c" against "abc": 'a' matches, the star is recorded at label
// position 1, 'c' fails against 'b', the retry starts at label position 2, 'c' matches, and the
// pattern is used up, so true.
bool match_label_pattern(std::string_view pattern, std::string_view label)
{
    // Iterative glob with one backtrack point: linear enough for labels and paths.
    std::size_t p = 0, t = 0;
    std::optional<std::size_t> star;
    std::size_t star_t = 0;
    while (t < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_t = t;
        } else if (p < pattern.size() && pattern[p] == label[t]) {
            ++p;
            ++t;
        } else if (star) {
            p = *star + 1;
            t = ++star_t;
        } else {
            return false;
        }
    }
    // Stars left at the end match the empty rest, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

namespace {

// "<origin><path glob>": the origin is compared as an origin (scheme, host, effective port),
// never as a text prefix; the rest is a glob over the path.
std::expected<std::pair<url::Origin, std::string>, std::string> parse_remote_pattern(std::string_view pattern)
{
    auto scheme_end = pattern.find("://");
    if (scheme_end == std::string_view::npos)
        return std::unexpected("remote pattern without an origin: " + std::string(pattern));
    // The slash search starts after "://" so the scheme's own slashes are not taken as the path.
    auto path_start = pattern.find('/', scheme_end + 3);
    std::string_view origin_text = pattern.substr(0, path_start);
    // Without a path the glob is "/", which has no star and so matches only the root path.
    std::string path_glob = path_start == std::string_view::npos ? "/" : std::string(pattern.substr(path_start));
    // A pattern whose origin part parses but yields no origin fails as well as one that does not
    // parse.
    auto parsed = url::parse_url(origin_text);
    if (!parsed)
        return std::unexpected("remote pattern does not parse: " + std::string(pattern));
    auto origin = url::url_origin(*parsed);
    if (!origin)
        return std::unexpected("remote pattern has no origin: " + std::string(pattern));
    return std::pair{std::move(*origin), std::move(path_glob)};
}

bool is_local_page(const url::Url& page)
{
    return page.scheme == local_page_scheme && page.host && *page.host == local_page_host;
}

bool contains(const std::vector<std::string>& list, std::string_view item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

GrantTable::GrantTable(PermissionResolver resolver) : m_resolver(std::move(resolver)) {}
GrantTable::~GrantTable() = default;
GrantTable::GrantTable(GrantTable&&) noexcept = default;
GrantTable& GrantTable::operator=(GrantTable&&) noexcept = default;

DesktopResult<void> GrantTable::add(const Capability& capability)
{
    Entry entry;
    entry.windows = capability.windows;
    entry.local_pages = capability.local_pages;
    for (const auto& pattern : capability.remote_urls) {
        auto parsed = parse_remote_pattern(pattern);
        if (!parsed)
            return std::unexpected(parsed.error());
        entry.remotes.push_back({std::move(parsed->first), std::move(parsed->second)});
    }
    // The resolver is tested only after every remote pattern parsed, so a bad pattern is reported
    // first.
    if (!m_resolver)
        return std::unexpected("no permission resolver");
    for (const auto& identifier : capability.permissions) {
        auto resolved = m_resolver(identifier);
        if (!resolved)
            return std::unexpected("permission " + identifier + " of " + capability.identifier + ": "
                                   + resolved.error());
        // A set yields several permissions; their lists are appended as they come, duplicates
        // included, which contains tolerates.
        for (auto& permission : *resolved) {
            entry.allowed.insert(entry.allowed.end(), permission.allowed.begin(), permission.allowed.end());
            entry.denied.insert(entry.denied.end(), permission.denied.begin(), permission.denied.end());
        }
    }
    // Reached only when every pattern and permission resolved; each earlier return drops the
    // half-built entry.
    m_entries.push_back(std::move(entry));
    return {};
}

namespace {

std::string local_page_origin()
{
    return std::string(local_page_scheme) + "://" + std::string(local_page_host);
}

bool window_matches(const std::vector<std::string>& patterns, std::string_view window_label)
{
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const auto& p) { return match_label_pattern(p, window_label); });
}

}  // namespace

std::string document_origin(const PageAddress& page)
{
    // Local pages are tested first, so they always get the fixed local origin, whatever url_origin
    // gives for their scheme.
    if (page.url && is_local_page(*page.url))
        return local_page_origin();
    // An address with no parsed origin reads "null", as an opaque origin does in script.
    return page.origin ? page.origin->serialize() : std::string("null");
}

std::vector<std::string> GrantTable::window_origins(std::string_view window_label) const
{
    std::vector<std::string> origins;
    // Duplicates are skipped, keeping the order in which origins are first met.
    auto add = [&origins](std::string origin) {
        if (!contains(origins, origin))
            origins.push_back(std::move(origin));
    };
    for (const auto& entry : m_entries) {
        if (!window_matches(entry.windows, window_label))
            continue;
        for (const auto& remote : entry.remotes)
            add(remote.origin.serialize());
        if (entry.local_pages)
            add(local_page_origin());
    }
    return origins;
}

PageAddress::PageAddress(std::string_view url_text)
{
    auto parsed = url::parse_url(url_text);
    // On a parse failure every member stays empty, and check then skips every entry.
    if (!parsed)
        return;
    origin = url::url_origin(*parsed);
    path = parsed->path();
    url = std::move(*parsed);
}

GrantTable::Verdict GrantTable::check(std::string_view command, std::string_view window_label,
                                      std::string_view page_url) const
{
    return check(command, window_label, PageAddress(page_url));
}

GrantTable::Verdict GrantTable::check(std::string_view command, std::string_view window_label,
                                      const PageAddress& page) const
{
    bool named = false;
    bool allowed = false;
    for (const auto& entry : m_entries) {
        // named is set before the window and page tests, so a command that any capability names is
        // not_allowed, not unknown, even where no entry applies to this window or page.
        bool names_it = contains(entry.allowed, command) || contains(entry.denied, command);
        named = named || names_it;
        if (!names_it || !page.url)
            continue;
        if (!window_matches(entry.windows, window_label))
            continue;
        // Local pages match on scheme and host alone; remote pages need an equal origin and a path
        // the glob matches.
        bool page_matches = entry.local_pages && is_local_page(*page.url);
        if (!page_matches) {
            page_matches = page.origin && std::any_of(entry.remotes.begin(), entry.remotes.end(), [&](const auto& r) {
                               return r.origin == *page.origin && match_label_pattern(r.path_glob, page.path);
                           });
        }
        if (!page_matches)
            continue;
        // A deny in any applying entry returns at once, even after allows from earlier entries,
        // and also when the same entry allows the command too.
        if (contains(entry.denied, command))
            return Verdict::not_allowed;
        allowed = allowed || contains(entry.allowed, command);
    }
    if (allowed)
        return Verdict::allowed;
    return named ? Verdict::not_allowed : Verdict::unknown;
}

}  // namespace qm::desktop
