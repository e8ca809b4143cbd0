/*
 * Checks how the browser search picks a Chromium-family executable and names its kind.
 * browser_kind_from_path is tested on bare paths, while find_browser and browser_candidates run
 * inside a SearchEnv, so only files a test creates can be found. Taken together, the expected
 * results show the search order: a file named by QM_BROWSER first, then the install-folder
 * candidates, then names on PATH.
 */
#include "browser/find_browser.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/test_support.h"

namespace qm::browser {
namespace {

namespace fs = std::filesystem;

// Writes a tiny shell script, creating parent folders first. With executable false the file gets
// only owner read and write, so a PATH search that needs the execute bit skips it, while
// QM_BROWSER still accepts it.
void make_file(const fs::path& path, bool executable = true)
{
    fs::create_directories(path.parent_path());
    test::write_file(path, "#!/bin/sh\n");
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// A clean environment for the search: no QM_BROWSER, no install folders, PATH in the temp folder.
struct SearchEnv {
    test::TempDir dir;
    test::ScopedEnv browser{"QM_BROWSER", std::nullopt};
    test::ScopedEnv program_files{"ProgramFiles", std::nullopt};
    test::ScopedEnv program_files_x86{"ProgramFiles(x86)", std::nullopt};
    test::ScopedEnv local_app_data{"LOCALAPPDATA", std::nullopt};
    // Members are built in declaration order, so dir exists before this line takes its path. The
    // bin folder itself is not created here; make_file creates it when a test puts a file on PATH.
    test::ScopedEnv path{"PATH", (dir.path() / "bin").string()};
};

TEST(BrowserKind, ReadFromTheFileName)
{
    // The table pins the rules. "edge" or "brave" anywhere in the file name, in any case and
    // extension included, wins. A name beginning with "chrome" gives chrome unless it contains
    // "chromium" or sits in a folder named exactly "chrome-linux", where case matters. Anything
    // else, google-chrome and firefox included, falls back to chromium.
    const std::pair<const char*, BrowserKind> cases[] = {
        {"/opt/x/MSEDGE.exe", BrowserKind::edge},
        {"/opt/x/microsoft-edge", BrowserKind::edge},
        {"/opt/x/my-brave-wrapper", BrowserKind::brave},
        {"/opt/x/chrome", BrowserKind::chrome},
        {"/opt/x/chrome.exe", BrowserKind::chrome},
        {"/opt/x/Chrome-Beta", BrowserKind::chrome},
        {"/opt/chrome-linux/chrome", BrowserKind::chromium},
        {"/opt/CHROME-LINUX/chrome", BrowserKind::chrome},
        {"/opt/x/chromium", BrowserKind::chromium},
        {"/opt/x/chrome-chromium", BrowserKind::chromium},
        {"/opt/x/google-chrome", BrowserKind::chromium},
        {"/opt/x/firefox", BrowserKind::chromium},
        {"/opt/edge/chrome", BrowserKind::chrome},  // only the file's name counts for "edge"
        // The whole name counts, its extension included.
        {"/opt/x/run.edge", BrowserKind::edge},
        {"/opt/x/chrome.brave", BrowserKind::brave},
    };
    for (const auto& [path, kind] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(browser_kind_from_path(path), kind);
    }
    EXPECT_STREQ(browser_kind_name(BrowserKind::chrome), "Chrome");
    EXPECT_STREQ(browser_kind_name(BrowserKind::edge), "Edge");
    EXPECT_STREQ(browser_kind_name(BrowserKind::brave), "Brave");
    EXPECT_STREQ(browser_kind_name(BrowserKind::chromium), "Chromium");
}

// A chromium on PATH exists too, so getting the wrapper back shows QM_BROWSER is tried first. The
// kind comes from the wrapper's name: msedge-wrapper.sh gives edge.
TEST(FindBrowser, NamedBrowserComesFirst)
{
    SearchEnv env;
    make_file(env.dir.path() / "bin" / "chromium");
    const fs::path wrapper = env.dir.path() / "wrappers" / "msedge-wrapper.sh";
    make_file(wrapper, false);  // a regular file is enough; it need not be executable
    test::ScopedEnv named("QM_BROWSER", wrapper.string());
    EXPECT_EQ(find_browser(), (FoundBrowser{BrowserKind::edge, wrapper}));
}

TEST(FindBrowser, NamedFolderOrMissingFileIsIgnored)
{
    SearchEnv env;
    make_file(env.dir.path() / "bin" / "chromium");
    fs::create_directories(env.dir.path() / "chrome");
    // A folder or a missing path in QM_BROWSER is passed over without error, and the search falls
    // through to PATH. The folder is named chrome, so accepting it would have shown up as the
    // chrome kind. The inner ScopedEnv restores the variable at the end of each pass.
    for (const fs::path& named : {env.dir.path() / "chrome", env.dir.path() / "missing-chrome"}) {
        test::ScopedEnv browser("QM_BROWSER", named.string());
        EXPECT_EQ(find_browser(), (FoundBrowser{BrowserKind::chromium, env.dir.path() / "bin" / "chromium"}));
    }
}

TEST(FindBrowser, InstallFoldersBrowserFirstThenFolder)
{
    SearchEnv env;
    const fs::path program_files = env.dir.path() / "Program Files";
    const fs::path local = env.dir.path() / "Local";
    test::ScopedEnv pf("ProgramFiles", program_files.string());
    test::ScopedEnv la("LOCALAPPDATA", local.string());
    make_file(program_files / "Microsoft/Edge/Application/msedge.exe");
    make_file(local / "Google/Chrome/Application/chrome.exe");
    // If install folders were not searched before PATH, this file would have been found as
    // chromium.
    make_file(env.dir.path() / "bin" / "google-chrome");
    // A per-user Chrome wins over Edge for everyone, and install folders over PATH.
    EXPECT_EQ(find_browser(), (FoundBrowser{BrowserKind::chrome, local / "Google/Chrome/Application/chrome.exe"}));
}

TEST(FindBrowser, OnlySetInstallFoldersAreTried)
{
    SearchEnv env;
    const fs::path local = env.dir.path() / "Local";
    test::ScopedEnv la("LOCALAPPDATA", local.string());
    // With only LOCALAPPDATA set there is one candidate per kind, in the order chrome, edge,
    // brave, chromium. None of them exists yet, so find_browser gives nullopt.
    const std::vector<FoundBrowser> expected = {
        {BrowserKind::chrome, local / "Google/Chrome/Application/chrome.exe"},
        {BrowserKind::edge, local / "Microsoft/Edge/Application/msedge.exe"},
        {BrowserKind::brave, local / "BraveSoftware/Brave-Browser/Application/brave.exe"},
        {BrowserKind::chromium, local / "Chromium/Application/chrome.exe"},
    };
    EXPECT_EQ(browser_candidates(), expected);
    EXPECT_EQ(find_browser(), std::nullopt);
    {
        // An empty or relative install folder names no folder (not the current one).
        test::ScopedEnv pf("ProgramFiles", "");
        test::ScopedEnv x86("ProgramFiles(x86)", "relative");
        // The list is the same as above, so the empty and relative values added nothing.
        EXPECT_EQ(browser_candidates(), expected);
    }
    // The file is named chrome.exe, yet the result is chromium: the kind comes from the candidate,
    // not from the file's name.
    make_file(local / "Chromium/Application/chrome.exe");
    EXPECT_EQ(find_browser(), (FoundBrowser{BrowserKind::chromium, local / "Chromium/Application/chrome.exe"}));
}

// brave-browser in the second folder beats chromium in the first. Names are therefore tried in a
// fixed order, each across every PATH folder, rather than folder by folder. The non-executable
// google-chrome is never chosen, which is why the last search finds nothing.
TEST(FindBrowser, LinuxNamesOnPath)
{
    SearchEnv env;
    const fs::path first = env.dir.path() / "first";
    const fs::path second = env.dir.path() / "second";
    test::ScopedEnv path("PATH", first.string() + ":" + second.string());
    make_file(first / "google-chrome", false);  // not executable: skipped
    make_file(first / "chromium");
    make_file(second / "brave-browser");
    EXPECT_EQ(find_browser(), (FoundBrowser{BrowserKind::brave, second / "brave-browser"}));
    fs::remove(second / "brave-browser");
    EXPECT_EQ(find_browser(), (FoundBrowser{BrowserKind::chromium, first / "chromium"}));
    fs::remove(first / "chromium");
    EXPECT_EQ(find_browser(), std::nullopt);
}

}  // namespace
}  // namespace qm::browser
