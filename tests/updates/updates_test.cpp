/*
 * Tests the updater: status values with their JSON and debug forms, the states from which a check
 * may begin, building and filling the endpoint address, and the whole check, download, verify and
 * install path against the local HTTPS update server. UpdatePath starts one server for the suite
 * and resets its routes and request log before each test. Each test gets its own temporary folder;
 * QM_DESKTOP_DEBUG sends the updater's log there and TMPDIR puts the installer's folder there. The
 * package is a shell script that records its arguments, bytes, path and modes, so install tests
 * can see how it was started.
 */
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base64.h"
#include "tests/support/test_support.h"
#include "tests/updates/update_rig.h"

namespace qm::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using qm::test::base64_of;
using qm::test::eventually;
using qm::test::minisign_signature;
using qm::test::read_file;
using qm::test::read_lines;
using qm::test::ScopedEnv;
using qm::test::source_dir;
using qm::test::TempDir;
using qm::test::UpdateServer;
using qm::test::write_file;

// This is the path a check asks for at current version 0.3.0. The architecture is fixed as x86_64
// here, while the endpoint test below uses build_architecture(), so routes keyed by this path
// match only on an x86_64 build.
constexpr const char* endpoint_path = "/api/v1/desktop/update/linux/x86_64/0.3.0";

std::string text_of(const std::vector<std::uint8_t>& bytes)
{
    // The bytes are copied into a string so they can be compared with the package text.
    return {bytes.begin(), bytes.end()};
}

std::string downloaded_version(Updates& updates)
{
    auto d = updates.downloaded.lock();
    // An empty string stands for "nothing downloaded".
    return *d ? (*d)->record.version : std::string();
}

TEST(UpdateStatusForms, JsonAndDebugText)
{
    struct Case {
        UpdateStatus status;
        const char* json;
        const char* debug;
    };
    const Case cases[] = {
        {UpdateStatus::idle(), R"({"state":"idle"})", "Idle"},
        {UpdateStatus::checking(), R"({"state":"checking"})", "Checking"},
        {UpdateStatus::latest(), R"({"state":"latest"})", "Latest"},
        {UpdateStatus::failed(), R"({"state":"failed"})", "Failed"},
        {UpdateStatus::downloading("1.2.3"), R"({"state":"downloading","version":"1.2.3"})",
         R"(Downloading { version: "1.2.3" })"},
        {UpdateStatus::ready("2.0.0-rc.1+b"), R"({"state":"ready","version":"2.0.0-rc.1+b"})",
         R"(Ready { version: "2.0.0-rc.1+b" })"},
        {UpdateStatus::ready("a\"b\\c\nd\te\x01"), R"({"state":"ready","version":"a\"b\\c\nd\te\u0001"})",
         R"(Ready { version: "a\"b\\c\nd\te\u{1}" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.status).dump(), c.json);
        EXPECT_EQ(debug_text(c.status), c.debug);
    }
}

TEST(UpdateStatusForms, BeginCheckOnlyFromIdleLatestOrFailed)
{
    struct Case {
        UpdateStatus before;
        bool begins;
    };
    const Case cases[] = {
        {UpdateStatus::idle(), true},
        {UpdateStatus::latest(), true},
        {UpdateStatus::failed(), true},
        {UpdateStatus::checking(), false},
        {UpdateStatus::downloading("1.0.0"), false},
        {UpdateStatus::ready("1.0.0"), false},
    };
    for (const auto& c : cases) {
        // Each case uses a fresh Updates and sets the starting state directly under its lock.
        Updates updates;
        *updates.status.lock() = c.before;
        EXPECT_EQ(begin_update_check(updates), c.begins) << debug_text(c.before);
        // A check that begins moves the status to checking; a refused one leaves the status
        // unchanged.
        EXPECT_EQ(updates.current_status(), c.begins ? UpdateStatus::checking() : c.before);
    }
}

TEST(UpdateEndpoint, ReplacesTheAddressPathAndFillsThePlaceholders)
{
    // The port is kept, while the path, query and fragment are replaced; the braces of the
    // placeholders come out percent-encoded as %7B and %7D.
    auto endpoint = build_update_endpoint("https://example.com:8443/some/page?q=1#top");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(*endpoint,
              "https://example.com:8443/api/v1/desktop/update/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
              "%7B%7Bcurrent_version%7D%7D");
    // Encoded placeholders are filled, and the '+' in the version is sent as %2B.
    EXPECT_EQ(fill_endpoint(*endpoint, "1.0.0+build.7"),
              "https://example.com:8443/api/v1/desktop/update/linux/" + std::string(build_architecture())
                  + "/1.0.0%2Bbuild.7");
    // Raw braces are filled too; control bytes 0x01 and 0x7f become uppercase %01 and %7F.
    EXPECT_EQ(fill_endpoint("https://h/{{target}}/{{current_version}}", "1\x01\x7f"), "https://h/linux/1%01%7F");
    // Each byte of the UTF-8 sequences is encoded on its own, while '-' stays as is.
    EXPECT_EQ(fill_endpoint("https://h/{{current_version}}", "1-a\xc2\x85\xc3\xa9"), "https://h/1-a%C2%85%C3%A9");
    EXPECT_FALSE(build_update_endpoint("not a url"));
}

// The whole update path against a local HTTPS server: checks, downloads, signatures, installs.
class UpdatePath : public ::testing::Test {
protected:
    // One server serves the whole suite. Teardown deletes the server first, so its process is
    // killed and reaped before its folder is removed.
    static void SetUpTestSuite()
    {
        s_dir = new TempDir();
        s_server = new UpdateServer(s_dir->path() / "server");
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        delete s_dir;
    }

    void SetUp() override
    {
        // Empty routes keep an earlier test's answers from leaking; any path without a route then
        // answers 404, as the "not found" case relies on.
        s_server->set_routes(Json::object());
        s_server->clear_requests();
        package = "#!/bin/sh\n"
                  "record='"
            + (dir.path() / "record").string()
            + "'\n"
              "mkdir -p \"$record\"\n"
              "printf '%s\\n' \"$@\" > \"$record/args\"\n"
              "cat \"$0\" > \"$record/bytes\"\n"
              "stat -c %a \"$(dirname \"$0\")\" > \"$record/folder_mode\"\n"
              "stat -c %a \"$0\" > \"$record/file_mode\"\n"
              "echo \"$0\" > \"$record/path\"\n"
              "touch \"$record/done\"\n";
        // The signature is made over package_file. served_file holds what the server sends and can
        // differ from it to provoke mismatches.
        write_file(package_file, package);
    }

    // The 1.5 s check and stall limits match the "1.5 s" failure texts below. end_program only
    // counts calls, so the test process keeps running.
    UpdateApp app(std::string url = s_server->base_url())
    {
        UpdateApp a;
        // The pubkey setting holds the Base64 of the whole public key file.
        a.settings.pubkey = base64_of(read_file(source_dir() / "keys/updater-test.pub"));
        // With this set, the trusted comment must name the announced version; see the "no version
        // signed" cases.
        a.settings.require_signed_version = true;
        a.settings.install_mode = "passive";
        a.app_url = std::move(url);
        a.current_version = "0.3.0";
        a.transport.ca_file = s_server->ca_file().string();
        a.transport.check_limit = 1500ms;
        a.transport.download_stall_limit = 1500ms;
        a.end_program = [this] { ++ended; };
        return a;
    }

    // Announces a release whose package is served at /pkg.
    void announce(const std::string& version, const std::string& signature, Json extra_routes = Json::object())
    {
        Json routes = extra_routes;
        // Routes are keyed by request path; the body is dumped JSON text, and ordered_json keeps
        // the field order.
        routes[endpoint_path] = {{"status", 200},
                                 {"body",
                                  Json{{"version", version},
                                       {"url", s_server->base_url() + "/pkg"},
                                       {"signature", signature},
                                       {"notes", "Fixes"},
                                       {"pub_date", "2026-12-01T00:00:00Z"}}
                                      .dump()}};
        // extra_routes may supply its own /pkg; otherwise /pkg answers with the contents of
        // served_file.
        if (!routes.contains("/pkg"))
            routes["/pkg"] = {{"status", 200}, {"body_file", served_file.string()}};
        s_server->set_routes(routes);
    }
    std::string sign(const std::string& comment, const std::string& key = "updater-test.key", bool legacy = false)
    {
        // This always signs package_file, whatever serve() has written.
        return minisign_signature(package_file, key, comment, legacy);
    }
    void serve(const std::string& bytes) { write_file(served_file, bytes); }

    std::vector<std::string> log() { return read_lines(log_file); }

    // Runs a check that finds release 1.2.3 and keeps its package; clears the log after it.
    void make_ready(Updates& updates)
    {
        serve(package);
        announce("1.2.3", sign("version:1.2.3"));
        ASSERT_TRUE(begin_update_check(updates));
        run_update_check(app(), updates);
        ASSERT_EQ(updates.current_status(), UpdateStatus::ready("1.2.3"));
        // Only the log is cleared, so an install test sees just its own lines. An ASSERT in this
        // helper leaves only the helper, and the calling test goes on.
        fs::remove(log_file);
    }

    static inline TempDir* s_dir = nullptr;
    static inline UpdateServer* s_server = nullptr;

    TempDir dir;
    fs::path log_file = dir.path() / "debug.log";
    fs::path package_file = dir.path() / "package";
    fs::path served_file = dir.path() / "served";
    // These members rely on declaration order: log_file and dir are initialised above them. Each
    // ScopedEnv restores its variable when the test ends.
    ScopedEnv debug{"QM_DESKTOP_DEBUG", log_file.string()};
    ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    std::string package;
    // This counts calls to end_program.
    std::atomic<int> ended{0};
};

TEST_F(UpdatePath, NoNewerReleaseIsLatest)
{
    // None of these announces a newer release: 204 has no body, one gives the same version, and
    // 0.3.0-rc.9 is a pre-release that ranks below 0.3.0.
    for (Json route :
         {Json{{"status", 204}},
          Json{{"status", 200}, {"body", R"({"version":"0.3.0","url":"https://127.0.0.1/x","signature":"x"})"}},
          Json{{"status", 200}, {"body", R"({"version":"0.3.0-rc.9","url":"https://127.0.0.1/x","signature":"x"})"}}}) {
        fs::remove(log_file);
        s_server->set_routes({{endpoint_path, route}});
        Updates updates;
        ASSERT_TRUE(begin_update_check(updates));
        run_update_check(app(), updates);
        EXPECT_EQ(updates.current_status(), UpdateStatus::latest()) << route;
        // A check that finds nothing logs a single status line.
        EXPECT_EQ(log(), std::vector<std::string>{"update Latest"});
        // A following check is allowed at once.
        EXPECT_TRUE(begin_update_check(updates));
    }
    // The endpoint path reaches the server exactly as built.
    EXPECT_EQ(s_server->requests().front(), endpoint_path);
}

TEST_F(UpdatePath, NewerReleaseIsDownloadedVerifiedAndReady)
{
    for (bool legacy : {false, true}) {
        fs::remove(log_file);
        serve(package);
        announce("1.2.3", sign("version:1.2.3", "updater-test.key", legacy));
        Updates updates;
        ASSERT_TRUE(begin_update_check(updates));
        run_update_check(app(), updates);
        EXPECT_EQ(updates.current_status(), UpdateStatus::ready("1.2.3"));
        {
            // The inner block releases the lock on downloaded before the calls that follow.
            auto downloaded = updates.downloaded.lock();
            ASSERT_TRUE(downloaded->has_value());
            EXPECT_EQ(text_of((*downloaded)->bytes), package);
            EXPECT_EQ((*downloaded)->record.notes, "Fixes");
        }
        EXPECT_EQ(log(),
                  (std::vector<std::string>{R"(update Downloading { version: "1.2.3" })",
                                            R"(update Ready { version: "1.2.3" })"}));
        // Ready stays until an install: no further check begins.
        EXPECT_FALSE(begin_update_check(updates));
    }
}

TEST_F(UpdatePath, BadPackagesAndSignaturesFailTheDownload)
{
    std::string flipped = package;
    // This flips bit 0x20 of byte 12: the 'c' of "record" becomes 'C'.
    flipped[12] ^= 0x20;
    struct Case {
        const char* name;
        std::string served;
        std::string signature;
        std::string failure;  // the start of the logged failure text
    };
    const std::string good = sign("version:1.2.3");
    // The trusted comment is replaced by one of the same length in the decoded file, which is then
    // Base64-encoded again.
    std::string altered_comment = *decode_base64(good, Base64Variant::standard);
    altered_comment.replace(altered_comment.find("version:1.2.3"), 13, "version:1.2.4");
    // "file:package version:" shows that a version field with nothing after it counts as no
    // version.
    const Case cases[] = {
        {"flipped byte", flipped, good, "the update signature does not match the package"},
        {"other key", package, sign("version:1.2.3", "updater-other.key"), "the update was signed by another key"},
        {"altered trusted comment", package, base64_of(altered_comment),
         "the update signature's trusted comment does not verify"},
        {"no version signed", package, sign(""), unsigned_version_message},
        {"version field without a value", package, sign("file:package version:"), unsigned_version_message},
        {"other version signed", package, sign("version:1.2.4"),
         "The update signature was made for version 1.2.4, not for version 1.2.3."},
        {"signature not Base64", package, "!!!", "the update signature is not Base64"},
        {"signature not minisign", package, base64_of("hello"), "the update signature is not in minisign's format"},
    };
    for (const auto& c : cases) {
        fs::remove(log_file);
        serve(c.served);
        announce("1.2.3", c.signature);
        Updates updates;
        ASSERT_TRUE(begin_update_check(updates));
        run_update_check(app(), updates);
        EXPECT_EQ(updates.current_status(), UpdateStatus::failed()) << c.name;
        EXPECT_FALSE(updates.downloaded.lock()->has_value()) << c.name;
        auto lines = log();
        // A failed download logs exactly three lines: downloading, the failure, then Failed.
        ASSERT_EQ(lines.size(), 3u) << c.name;
        EXPECT_EQ(lines[0], R"(update Downloading { version: "1.2.3" })");
        EXPECT_TRUE(lines[1].starts_with("update download failed: " + c.failure)) << c.name << ": " << lines[1];
        EXPECT_EQ(lines[2], "update Failed");
    }
    // This pins the exact message that the cases above match by prefix.
    EXPECT_EQ(std::string(unsigned_version_message),
              "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
              "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
}

TEST_F(UpdatePath, FailedChecksAndDownloads)
{
    const std::string signature = sign("version:1.2.3");
    serve(package);
    // The helper wraps manifest fields as a 200 answer whose body is JSON text.
    auto manifest = [&](Json fields) { return Json{{"status", 200}, {"body", fields.dump()}}; };
    struct Case {
        const char* name;
        Json routes;
        std::string app_url;
        const char* failure;  // the start of the logged failure text
    };
    const std::string base = s_server->base_url();
    // Port 9 is never answered; the http cases show that non-https addresses are refused, or fail
    // in the transport, before any package is fetched. A route with "hang" never answers, which
    // exercises the check limit and the download stall limit.
    const Case cases[] = {
        {"http endpoint", Json::object(), "http://127.0.0.1:9",
         "update check failed: the update endpoint is not https"},
        {"server error",
         {{endpoint_path, {{"status", 500}}}},
         base,
         "update check failed: the update server answered with status 500"},
        {"not found", Json::object(), base, "update check failed: the update server answered with status 404"},
        {"not json",
         {{endpoint_path, {{"status", 200}, {"body", "<html>"}}}},
         base,
         "update check failed: the update answer is not JSON"},
        {"duplicate key",
         {{endpoint_path, {{"status", 200}, {"body", R"({"version":"1.2.3","version":"1.2.4"})"}}}},
         base,
         "update check failed: the update answer is not JSON"},
        {"no signature",
         {{endpoint_path, manifest({{"version", "1.2.3"}, {"url", base + "/pkg"}})}},
         base,
         "update check failed: the update answer has no \"signature\" text"},
        {"bad version",
         {{endpoint_path, manifest({{"version", "v1.2.3"}, {"url", base + "/pkg"}, {"signature", signature}})}},
         base,
         "update check failed: the update's version is not a semantic version"},
        {"http package",
         {{endpoint_path,
           manifest({{"version", "1.2.3"}, {"url", "http://127.0.0.1:9/pkg"}, {"signature", signature}})}},
         base,
         "update check failed: the update's download address is not https"},
        {"server never answers",
         {{endpoint_path, {{"hang", true}}}},
         base,
         "update check failed: no complete answer within 1.5 s"},
        {"redirect to http",
         {{endpoint_path, manifest({{"version", "1.2.3"}, {"url", base + "/moved"}, {"signature", signature}})},
          {"/moved", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/pkg"}}}}}},
         base,
         "update download failed: request failed: Protocol \"http\" not supported"},
        {"package stalls",
         {{endpoint_path, manifest({{"version", "1.2.3"}, {"url", base + "/slow"}, {"signature", signature}})},
          {"/slow", {{"hang", true}}}},
         base,
         "update download failed: no data arrived for 1.5 s"},
    };
    for (const auto& c : cases) {
        fs::remove(log_file);
        s_server->set_routes(c.routes);
        Updates updates;
        ASSERT_TRUE(begin_update_check(updates));
        run_update_check(app(c.app_url), updates);
        EXPECT_EQ(updates.current_status(), UpdateStatus::failed()) << c.name;
        auto lines = log();
        ASSERT_GE(lines.size(), 2u) << c.name;
        // The failure is the second-to-last line, because a download failure follows a Downloading
        // line.
        EXPECT_TRUE(lines[lines.size() - 2].starts_with(c.failure)) << c.name << ": " << lines[lines.size() - 2];
        EXPECT_EQ(lines.back(), "update Failed") << c.name;
        // The next check may begin again.
        EXPECT_TRUE(begin_update_check(updates));
    }
}

TEST_F(UpdatePath, VersionWithBuildMetadataIsSentEncoded)
{
    // The server logs the raw request path, so this route matches only if the '+' arrives encoded
    // as %2B.
    s_server->set_routes({{"/api/v1/desktop/update/linux/x86_64/0.3.0%2Bnightly.5", {{"status", 204}}}});
    auto a = app();
    a.current_version = "0.3.0+nightly.5";
    Updates updates;
    ASSERT_TRUE(begin_update_check(updates));
    run_update_check(a, updates);
    EXPECT_EQ(updates.current_status(), UpdateStatus::latest());
    EXPECT_EQ(s_server->requests(), std::vector<std::string>{"/api/v1/desktop/update/linux/x86_64/0.3.0%2Bnightly.5"});
}

TEST_F(UpdatePath, CheckCommandStartsOneTaskAtATime)
{
    s_server->set_routes({{endpoint_path, {{"hang", true}}}});
    // The Updates is shared because the task on the detached thread uses it after the call
    // returns.
    auto updates = std::make_shared<Updates>();
    auto a = app();
    std::atomic<int> tasks{0};
    // This runner starts each task on its own detached thread, counts it and reports it as
    // accepted.
    a.run_task = [&tasks](std::function<void()> task) {
        ++tasks;
        std::thread(std::move(task)).detach();
        return true;
    };
    // The command answers at once with the new state, before the task has done anything.
    EXPECT_EQ(desktop_update_check(a, updates)->dump(), R"({"state":"checking"})");
    // Once the server has the request, the task is running and hangs there.
    ASSERT_TRUE(eventually([&] { return s_server->requests().size() == 1; }));
    // While a check runs, the command starts no second task; tasks stays 1.
    EXPECT_EQ(desktop_update_check(a, updates)->dump(), R"({"state":"checking"})");
    EXPECT_EQ(tasks, 1);
    // The hung check ends at its time limit; then a check may begin again.
    ASSERT_TRUE(eventually([&] { return updates->current_status() == UpdateStatus::failed(); }));
    s_server->set_routes({{endpoint_path, {{"status", 204}}}});
    EXPECT_EQ(desktop_update_check(a, updates)->dump(), R"({"state":"checking"})");
    EXPECT_EQ(tasks, 2);
    ASSERT_TRUE(eventually([&] { return updates->current_status() == UpdateStatus::latest(); }));
    EXPECT_EQ(s_server->requests().size(), 2u);

    // A runtime that cannot take the task leaves the status failed, not checking.
    fs::remove(log_file);
    a.run_task = [](std::function<void()>) { return false; };
    // The status is failed, not checking, and the reason is logged.
    EXPECT_EQ(desktop_update_check(a, updates)->dump(), R"({"state":"failed"})");
    EXPECT_EQ(log(), (std::vector<std::string>{"update check failed: no worker to run the check", "update Failed"}));
}

TEST_F(UpdatePath, TimerChecksRepeatedlyAndSkipsTicksWhileReady)
{
    s_server->set_routes({{endpoint_path, {{"status", 204}}}});
    auto updates = std::make_shared<Updates>();
    {
        // The jthread asks the timer to stop and joins it at the end of the block, before the
        // status is read.
        std::jthread timer([&](std::stop_token stop) { run_update_timer(app(), updates, 50ms, 100ms, stop); });
        ASSERT_TRUE(eventually([&] { return s_server->requests().size() >= 2; }));
    }
    ASSERT_TRUE(eventually([&] { return updates->current_status() == UpdateStatus::latest(); }));

    // With an update ready, every tick does nothing.
    s_server->clear_requests();
    *updates->status.lock() = UpdateStatus::ready("9.9.9");
    {
        std::jthread timer([&](std::stop_token stop) { run_update_timer(app(), updates, 10ms, 10ms, stop); });
        // 300 ms is room for many 10 ms ticks, and none of them may send a request.
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(s_server->requests().empty());
    EXPECT_EQ(updates->current_status(), UpdateStatus::ready("9.9.9"));
}

TEST_F(UpdatePath, InstallBeforeReadyIsRefused)
{
    Updates updates;
    *updates.status.lock() = UpdateStatus::latest();
    // An install that is not ready answers "not_ready", logs nothing and leaves the program
    // running.
    auto result = desktop_update_install(app(), updates);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "not_ready");
    EXPECT_EQ(updates.current_status(), UpdateStatus::latest());
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(ended, 0);
}

TEST_F(UpdatePath, InstallRunsTheVerifiedInstallerPassivelyAndEndsTheProgram)
{
    Updates updates;
    make_ready(updates);

    auto result = desktop_update_install(app(), updates);
    ASSERT_TRUE(result) << result.error();
    // On success the answer is JSON null and end_program has run once.
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(log(), std::vector<std::string>{"installing 1.2.3"});

    fs::path record = dir.path() / "record";
    // The installer runs on its own, so the test waits for its done marker.
    ASSERT_TRUE(eventually([&] { return fs::exists(record / "done"); }));
    // Install mode "passive" becomes the installer's only argument, --passive.
    EXPECT_EQ(read_file(record / "args"), "--passive\n");
    EXPECT_EQ(read_file(record / "bytes"), package);
    EXPECT_EQ(read_file(record / "folder_mode"), "700\n");
    EXPECT_EQ(read_file(record / "file_mode"), "700\n");
    // The installer's private folder is a fresh one under the temporary folder.
    fs::path installer = read_lines(record / "path").at(0);
    EXPECT_EQ(installer.parent_path().parent_path(), dir.path());
    EXPECT_TRUE(installer.parent_path().filename().string().starts_with("quillomere-update-"));
    // The package is dropped once the installer has started.
    EXPECT_FALSE(updates.downloaded.lock()->has_value());
}

TEST_F(UpdatePath, FailedInstallLeavesFailedAndDropsThePackage)
{
    Updates updates;
    make_ready(updates);
    ASSERT_EQ(downloaded_version(updates), "1.2.3");
    // The package is checked again at install: bytes changed in memory are refused.
    (*updates.downloaded.lock())->bytes[3] ^= 1;

    auto result = desktop_update_install(app(), updates);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the update signature does not match the package");
    EXPECT_EQ(updates.current_status(), UpdateStatus::failed());
    EXPECT_EQ(log(),
              (std::vector<std::string>{"installing 1.2.3",
                                        "install failed: the update signature does not match the package"}));
    EXPECT_EQ(ended, 0);
    // No record folder means the installer never ran.
    EXPECT_FALSE(fs::exists(dir.path() / "record"));
    // The failed install dropped the package, so a second attempt is not_ready.
    EXPECT_EQ(desktop_update_install(app(), updates).error(), "not_ready");
}

TEST_F(UpdatePath, SignedPackageThatCannotRunFailsTheInstallAndLeavesNothing)
{
    package = std::string("\x01\x02 not a program\n", 17);
    // The new bytes are written before make_ready, so the signature covers them; make_ready also
    // serves package.
    write_file(package_file, package);
    Updates updates;
    make_ready(updates);

    auto result = desktop_update_install(app(), updates);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("starting the installer: ")) << result.error();
    EXPECT_EQ(updates.current_status(), UpdateStatus::failed());
    // A failure to start the installer leaves the program running.
    EXPECT_EQ(ended, 0);
    // The installer's folder is gone again: only this test's own files remain.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("quillomere-update-")) << entry.path();
}

}  // namespace
}  // namespace qm::updates
