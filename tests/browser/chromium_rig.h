#pragma once
// Browser control against Debian's Chromium: a private home, QM_BROWSER naming a wrapper that
// runs Chromium headless (and without its sandbox, which root cannot use), and the test pages
// served on 127.0.0.1. The browser the commands start is killed when the rig goes.
#include <filesystem>
#include <string>
#include <vector>

#include "browser/commands.h"
#include "browser/tabs.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qm::browser::test {

// tests/browser/page_server.py serving tests/browser/pages.
class PageServer {
public:
    PageServer();
    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    platform::Child m_child;
    int m_port = 0;
};

class ChromiumRig {
public:
    ChromiumRig();
    ~ChromiumRig();
    ChromiumRig(const ChromiumRig&) = delete;
    ChromiumRig& operator=(const ChromiumRig&) = delete;

    const std::filesystem::path& profile() const { return m_profile; }
    std::vector<std::string> debug_lines() const;
    // Kills every process of the driven browser (those started on this rig's profile) and waits
    // until they are gone.
    void kill_browser();
    // The pids of the processes running on this rig's profile.
    std::vector<int> browser_pids() const;

    PageServer pages;
    Browsers browsers;

private:
    qm::test::TempHome m_home;
    qm::test::TempDir m_bin;
    qm::test::ScopedEnv m_browser;
    qm::test::ScopedEnv m_debug;
    std::filesystem::path m_profile;
};

}  // namespace qm::browser::test
