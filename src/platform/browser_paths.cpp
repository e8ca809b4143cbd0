/*
 * Builds the ordered list of candidate browser executables from a fixed table of four
 * Chromium-family browsers. For each row the Windows path is joined under every install-folder
 * variable that holds an absolute path; a second pass keeps a row's Linux name only when
 * find_executable resolves it.
 */
#include "platform/browser_paths.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace qm::platform {
namespace {

struct InstallPath {
    BrowserProduct product;
    std::string_view windows_path;  // relative to an install folder, Windows separators
    std::string_view linux_name;  // looked up on PATH
};

constexpr InstallPath install_table[] = {
    {BrowserProduct::chrome, R"(Google\Chrome\Application\chrome.exe)", "google-chrome"},
    {BrowserProduct::edge, R"(Microsoft\Edge\Application\msedge.exe)", "microsoft-edge"},
    {BrowserProduct::brave, R"(BraveSoftware\Brave-Browser\Application\brave.exe)", "brave-browser"},
    {BrowserProduct::chromium, R"(Chromium\Application\chrome.exe)", "chromium"},
};

constexpr const char* install_folder_variables[] = {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"};

// Tells an unset variable (nullopt) from an empty one, which comes back as an empty string and is
// then rejected as not absolute.
std::optional<std::string> env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Splits on backslashes and appends each piece as its own component, so the result uses the native
// separator: Chromium\Application\chrome.exe adds three components to the folder.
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

}  // namespace

std::vector<InstalledBrowser> browser_install_places()
{
    std::vector<InstalledBrowser> places;
    for (const InstallPath& row : install_table) {
        for (const char* variable : install_folder_variables) {
            // Only an absolute folder counts: an empty or relative value would make the search
            // pick up a program from whatever the current folder happens to be.
            auto folder = env(variable);
            if (folder && std::filesystem::path(*folder).is_absolute())
                places.push_back({row.product, join_windows_path(*folder, row.windows_path)});
        }
    }
    // Runs after the Windows loop, so every install-folder place comes before any PATH match.
    for (const InstallPath& row : install_table) {
        if (auto found = find_executable(row.linux_name))
            places.push_back({row.product, *found});
    }
    return places;
}

}  // namespace qm::platform
