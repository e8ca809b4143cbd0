#pragma once
// Where Chromium-family browsers are installed: each browser's executable under the Windows
// install folders whose variables are set (ProgramFiles, ProgramFiles(x86), LOCALAPPDATA), then
// its usual Linux name looked up on PATH.
//
// Stateless: reads the environment and tests files; safe on any thread.
#include <filesystem>
#include <vector>

namespace qm::platform {

enum class BrowserProduct { chrome, edge, brave, chromium };

struct InstalledBrowser {
    BrowserProduct product;
    std::filesystem::path path;
};

// The places to look, in order: Chrome, Edge, Brave and Chromium each under ProgramFiles,
// ProgramFiles(x86) and LOCALAPPDATA (unset, empty or relative values skipped; browser first,
// folder second), then google-chrome, microsoft-edge, brave-browser and chromium found on PATH.
// The install-folder places need not exist; the PATH ones do.
std::vector<InstalledBrowser> browser_install_places();

}  // namespace qm::platform
