/*
 * Picks the browser executable to start. A QM_BROWSER path wins when it names an existing regular
 * file; otherwise the platform's install places are tried in their order and the first that exists
 * is taken. Either way the result pairs a kind with the path, and for QM_BROWSER the kind is read
 * from the file name.
 */
#include "browser/find_browser.h"

#include <cstdlib>

#include "platform/browser_paths.h"

namespace qm::browser {
namespace {

std::optional<std::string> env(const char* name)
{
    // An unset variable gives none; a set but empty one gives an empty string, which find_browser
    // passes over.
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

bool is_existing_file(const std::filesystem::path& path)
{
    // The error_code overload makes a missing or unreadable path answer false instead of throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

const char* browser_kind_name(BrowserKind kind)
{
    switch (kind) {
    case BrowserKind::chrome: return "Chrome";
    case BrowserKind::edge: return "Edge";
    case BrowserKind::brave: return "Brave";
    case BrowserKind::chromium: return "Chromium";
    }
    return "Chromium";
}

BrowserKind browser_kind_from_path(const std::filesystem::path& path)
{
    std::string name = path.filename().string();
    // Only ASCII capitals are folded, so "MSEdge.EXE" becomes "msedge.exe" and matches "edge".
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (name.find("edge") != std::string::npos)
        return BrowserKind::edge;  // also "msedge"
    if (name.find("brave") != std::string::npos)
        return BrowserKind::brave;
    // The order of tests matters: "chromium-browser" starts with "chrome" but holds "chromium", so
    // it falls through to Chromium.
    if (name.starts_with("chrome") && name.find("chromium") == std::string::npos) {
        if (path.string().find("chrome-linux") != std::string::npos)
            return BrowserKind::chromium;
        return BrowserKind::chrome;
    }
    return BrowserKind::chromium;
}

std::optional<FoundBrowser> pick_first_existing(const std::vector<FoundBrowser>& candidates)
{
    for (const FoundBrowser& candidate : candidates)
        if (is_existing_file(candidate.path))
            return candidate;
    return std::nullopt;
}

std::vector<FoundBrowser> browser_candidates()
{
    std::vector<FoundBrowser> candidates;
    for (const platform::InstalledBrowser& place : platform::browser_install_places())
        candidates.push_back({place.product, place.path});
    return candidates;
}

std::optional<FoundBrowser> find_browser()
{
    // A QM_BROWSER naming no existing file is passed over silently, and the search goes on with
    // the candidates.
    if (auto chosen = env("QM_BROWSER"); chosen && !chosen->empty() && is_existing_file(*chosen)) {
        std::filesystem::path path(*chosen);
        return FoundBrowser{browser_kind_from_path(path), path};
    }
    return pick_first_existing(browser_candidates());
}

}  // namespace qm::browser
