#include "browser/find_browser.h"

#include <cstdlib>

#include "platform/process.h"

namespace qm::browser {
namespace {

struct InstallPath {
    BrowserKind kind;
    std::string_view windows_path;  // relative to an install folder, Windows separators
    std::string_view linux_name;  // looked up on PATH
};

constexpr InstallPath install_table[] = {
    {BrowserKind::chrome, R"(Google\Chrome\Application\chrome.exe)", "google-chrome"},
    {BrowserKind::edge, R"(Microsoft\Edge\Application\msedge.exe)", "microsoft-edge"},
    {BrowserKind::brave, R"(BraveSoftware\Brave-Browser\Application\brave.exe)", "brave-browser"},
    {BrowserKind::chromium, R"(Chromium\Application\chrome.exe)", "chromium"},
};

constexpr const char* install_folder_variables[] = {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"};

std::optional<std::string> env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::filesystem::path join_windows_path(std::filesystem::path base, std::string_view relative)
{
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('\\', start);
        if (end == std::string_view::npos)
            end = relative.size();
        base /= std::string(relative.substr(start, end - start));
        start = end + 1;
    }
    return base;
}

bool is_existing_file(const std::filesystem::path& path)
{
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
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (name.find("edge") != std::string::npos)
        return BrowserKind::edge;  // also "msedge"
    if (name.find("brave") != std::string::npos)
        return BrowserKind::brave;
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
    for (const InstallPath& row : install_table) {
        for (const char* variable : install_folder_variables) {
            // Only an absolute folder counts: an empty or relative value would make the search
            // pick up a program from whatever the current folder happens to be.
            auto folder = env(variable);
            if (folder && std::filesystem::path(*folder).is_absolute())
                candidates.push_back({row.kind, join_windows_path(*folder, row.windows_path)});
        }
    }
    for (const InstallPath& row : install_table) {
        if (auto found = platform::find_executable(row.linux_name))
            candidates.push_back({row.kind, *found});
    }
    return candidates;
}

std::optional<FoundBrowser> find_browser()
{
    if (auto chosen = env("QM_BROWSER"); chosen && !chosen->empty() && is_existing_file(*chosen)) {
        std::filesystem::path path(*chosen);
        return FoundBrowser{browser_kind_from_path(path), path};
    }
    return pick_first_existing(browser_candidates());
}

}  // namespace qm::browser
