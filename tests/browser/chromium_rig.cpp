/*
 * Sets up a headless Chromium environment for browser tests and tears it down afterwards.
 * find_program resolves a tool from PATH or throws. write_wrapper writes an executable shell
 * script that runs that Chromium with fixed headless flags, and the rig exports the script's path
 * through QM_BROWSER, with QM_DESKTOP_DEBUG naming a log in the same temporary folder. PageServer
 * starts the Python page server and blocks until the server's first output line reports its port.
 * On destruction the rig resets the browser link and then kills every process whose command line
 * carries the profile path.
 */
#include "tests/browser/chromium_rig.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::browser::test {

namespace {

std::filesystem::path find_program(const char* name)
{
    const char* path = std::getenv("PATH");
    // An unset PATH reaches resolve_command as nullopt, so a null getenv result is never turned
    // into a string.
    auto found = platform::resolve_command(name, path ? std::optional<std::string_view>(path) : std::nullopt, "/");
    if (!found)
        throw std::runtime_error(std::string(name) + " is not installed");
    return *found;
}

std::filesystem::path write_wrapper(const std::filesystem::path& folder)
{
    const auto path = folder / "chromium-headless";
    std::ofstream out(path);
    // The quoted "$@" passes every argument the caller gives on to Chromium unchanged, and exec
    // replaces the shell rather than leaving it as Chromium's parent.
    out << "#!/bin/sh\n"
        << "exec " << find_program("chromium").string()
        << " --headless=new --no-sandbox --disable-gpu --disable-background-networking --disable-component-update"
        << " --no-first-run --disable-dev-shm-usage \"$@\"\n";
    out.close();
    // owner_all replaces the file's permission bits with read, write and execute for the owner
    // only; without the execute bit the script could not be run as the browser.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

}  // namespace

PageServer::PageServer()
{
    platform::SpawnOptions options;
    options.program = find_program("python3");
    options.args = {(qm::test::source_dir() / "browser" / "page_server.py").string(),
                    (qm::test::source_dir() / "browser" / "pages").string()};
    options.out = platform::Stdio::pipe;
    auto child = platform::spawn(options);
    if (!child)
        throw std::runtime_error("page server: " + child.error().message);
    m_child = std::move(*child);
    platform::Pipe out = m_child.take_stdout();
    std::string line;
    const auto deadline = platform::deadline_after(std::chrono::seconds(30));
    char buffer[64];
    // Reads until one whole line has arrived, since a 64-byte chunk may hold only part of it. All
    // reads share one 30-second deadline, so a slow server fails after 30 s in total rather than
    // per read; end of stream (0 bytes) or a read error throws.
    while (line.find('\n') == std::string::npos) {
        auto got = out.read_some(buffer, deadline);
        if (!got || *got == 0)
            throw std::runtime_error("page server did not start");
        line.append(buffer, *got);
    }
    // For output such as "ready 8123\n" the port becomes 8123; if the line does not match, m_port
    // keeps its initial 0.
    std::sscanf(line.c_str(), "ready %d", &m_port);
}

// Members are built in declaration order, so pages and browsers come first and m_bin exists before
// m_browser and m_debug use its path.
ChromiumRig::ChromiumRig()
    : m_browser("QM_BROWSER", write_wrapper(m_bin.path()).string()),
      m_debug("QM_DESKTOP_DEBUG", (m_bin.path() / "debug.log").string()),
      m_profile(*resolve_profile_dir())
{}

ChromiumRig::~ChromiumRig()
{
    browsers.link.reset();
    kill_browser();
}

std::vector<std::string> ChromiumRig::debug_lines() const
{
    return qm::test::read_lines(m_bin.path() / "debug.log");
}

std::vector<int> ChromiumRig::browser_pids() const
{
    std::vector<int> pids;
    const std::string mark = m_profile.string();  // also in the crash handler's arguments
    std::error_code error;
    // The error_code overload makes a missing or unreadable /proc yield an empty list instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries under /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string cmdline = text.str();
        // cmdline holds the arguments separated by NUL bytes, so find matches the profile path
        // inside any single argument; a match also has to pass process_alive to be counted.
        if (cmdline.find(mark) != std::string::npos && qm::test::process_alive(std::stoi(name)))
            pids.push_back(std::stoi(name));
    }
    return pids;
}

void ChromiumRig::kill_browser()
{
    // New processes can appear on the profile while old ones die, so it rescans for up to 100
    // rounds and waits up to 5 s in each; after the last round it returns even if some processes
    // remain.
    for (int round = 0; round < 100; ++round) {
        const auto pids = browser_pids();
        if (pids.empty())
            return;
        for (int pid : pids)
            ::kill(pid, SIGKILL);
        // The result of eventually is ignored because the next round rescans anyway.
        qm::test::eventually([&] { return browser_pids().empty(); }, std::chrono::seconds(5));
    }
}

}  // namespace qm::browser::test
