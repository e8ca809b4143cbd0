#pragma once
// Finding a Chromium-family browser to drive: QM_BROWSER first, then the Windows install folders
// where their variables are set, then the usual Linux names on PATH.
// Stateless: reads the environment and tests files; safe on any thread (desktop_info calls it on
// the main thread while a worker may be starting the browser).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/browser_paths.h"

namespace qm::browser {

// The browsers looked for, as the platform lists their install places.
using BrowserKind = platform::BrowserProduct;

// "Chrome", "Edge", "Brave", "Chromium": the names desktop_info answers.
const char* browser_kind_name(BrowserKind kind);

struct FoundBrowser {
    BrowserKind kind;
    std::filesystem::path path;
    friend bool operator==(const FoundBrowser&, const FoundBrowser&) = default;
};

// The kind of a browser named by QM_BROWSER, read from the file's name (extension included) in
// lower case: "edge" (also "msedge") is Edge, "brave" Brave, a name beginning with "chrome" and not holding
// "chromium" Chrome, unless the whole path (case kept) holds "chrome-linux"; anything else Chromium.
BrowserKind browser_kind_from_path(const std::filesystem::path& path);

// The first candidate whose path is an existing regular file (links followed), or none.
std::optional<FoundBrowser> pick_first_existing(const std::vector<FoundBrowser>& candidates);

// The candidates after QM_BROWSER, in order: Chrome, Edge, Brave and Chromium each under
// ProgramFiles, ProgramFiles(x86) and LOCALAPPDATA (unset, empty or relative values skipped;
// browser first, folder second), then google-chrome, microsoft-edge, brave-browser and chromium looked up on PATH.
std::vector<FoundBrowser> browser_candidates();

// QM_BROWSER when it names an existing regular file; else the first existing candidate; else none.
// Never fails and changes nothing.
std::optional<FoundBrowser> find_browser();

}  // namespace qm::browser
