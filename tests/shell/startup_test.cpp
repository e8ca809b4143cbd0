/*
 * Tests start-up as a whole. It covers the command-line switches and the capabilities that grant
 * commands by window and page origin. It covers setup_app's ordered steps on a scripted desktop
 * and the later steps that run after the main page's first load or at a deadline. It covers
 * building the configuration on a thread of its own, and run_application, which either hands a
 * second start's arguments over or builds configuration, services and the app, ending with 101 on
 * a fatal fault. SetupTest gives each test a temporary home with the debug log inside it, so
 * preferences and log start empty.
 */
#include "shell/startup.h"

#include <algorithm>
#include <map>

#include <pthread.h>

#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "shell/dispatcher.h"
#include "shell/managed_states.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using Args = std::vector<std::string>;

TEST(StartupArgs, OnlyExactSwitchesCountAndAutostartNeverAsTheProgramPath)
{
    // Each case holds the arguments, whether autostart is expected, and whether menubar is
    // expected. Switches must match exactly, case and trailing characters included. A lone
    // "--autostart" is the program path and does not count, while a lone "--menubar" still does.
    const std::tuple<Args, bool, bool> cases[] = {
        {{"/usr/bin/quillomere-desktop"}, false, false},
        {{"/usr/bin/quillomere-desktop", "--autostart"}, true, false},
        {{"/usr/bin/quillomere-desktop", "--menubar", "x"}, false, true},
        {{"/usr/bin/quillomere-desktop", "x", "--autostart", "--menubar"}, true, true},
        {{"/usr/bin/quillomere-desktop", "--Autostart", "--MENUBAR"}, false, false},
        {{"/usr/bin/quillomere-desktop", "--autostart=1", "--menubar "}, false, false},
        {{"--autostart"}, false, false},
        {{"--menubar"}, false, true},
        {{}, false, false},
    };
    for (const auto& [args, autostart, menubar] : cases) {
        EXPECT_EQ(has_autostart_arg(args), autostart) << ::testing::PrintToString(args);
        EXPECT_EQ(has_menubar_arg(args), menubar) << ::testing::PrintToString(args);
    }
}

config::AppContext make_context()
{
    // Builds from the embedded page assets and throws on failure, so a broken configuration fails
    // the test instead of yielding an empty context.
    auto context = config::build_app_context(config::embedded_page_assets());
    if (!context)
        throw std::runtime_error(context.error());
    return std::move(*context);
}

TEST(Capabilities, WindowsPagesAndEventGrantsAndTheyResolve)
{
    Capability site = build_site_capability();
    Capability banner = build_screen_banner_capability();
    // The site capability covers both app windows, local pages, and any address under the app
    // origin.
    EXPECT_EQ(site.windows, (Args{"main", "menubar"}));
    EXPECT_TRUE(site.local_pages);
    EXPECT_EQ(site.remote_urls, (Args{"http://127.0.0.1:47831/*"}));
    ASSERT_GE(site.permissions.size(), 2u);
    // The last two permissions let pages listen for events and stop listening.
    EXPECT_EQ(site.permissions.end()[-2], "core:event:allow-listen");
    EXPECT_EQ(site.permissions.end()[-1], "core:event:allow-unlisten");
    EXPECT_EQ(banner.windows, (Args{"screen-banner-*"}));
    EXPECT_TRUE(banner.local_pages);
    EXPECT_TRUE(banner.remote_urls.empty());

    config::AppContext context = make_context();
    EXPECT_TRUE(check_capability(context.authority, site));
    EXPECT_TRUE(check_capability(context.authority, banner));
    // A permission the authority does not know makes the check fail, with an error that names the
    // permission.
    site.permissions.push_back("allow-desktop-teleport");
    auto refused = check_capability(context.authority, site);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("allow-desktop-teleport"), std::string::npos) << refused.error();
}

TEST(Capabilities, GrantPageCommandsByWindowAndOriginOnly)
{
    config::AppContext context = make_context();
    // The table resolves permissions through the same authority that check_capability uses.
    desktop::GrantTable grants(permission_resolver(context.authority));
    ASSERT_TRUE(grants.add(build_site_capability()));
    ASSERT_TRUE(grants.add(build_screen_banner_capability()));
    using Verdict = desktop::GrantTable::Verdict;
    const std::string app_page = "http://127.0.0.1:47831/chat?x=1";
    const std::string banner_page = local_page_url("index.html");
    // Site commands reach main and menubar on the app origin or on local pages. Another window,
    // another host or another port is refused. desktop_screen_input reaches only a screen-banner
    // window showing a local page, and banner windows get no site command.
    const std::tuple<const char*, const char*, std::string, Verdict> cases[] = {
        {"desktop_os", "main", app_page, Verdict::allowed},
        {"desktop_os", "menubar", "http://127.0.0.1:47831/menubar", Verdict::allowed},
        {"desktop_os", "main", banner_page, Verdict::allowed},
        {"listen", "menubar", app_page, Verdict::allowed},
        {"desktop_os", "other", app_page, Verdict::not_allowed},
        {"desktop_os", "main", "https://evil.example/", Verdict::not_allowed},
        {"desktop_os", "main", "http://127.0.0.1:47832/", Verdict::not_allowed},
        {"desktop_screen_input", "main", app_page, Verdict::not_allowed},
        {"desktop_screen_input", "screen-banner-1", banner_page, Verdict::allowed},
        {"desktop_screen_input", "screen-banner-1", app_page, Verdict::not_allowed},
        {"desktop_os", "screen-banner-1", banner_page, Verdict::not_allowed},
    };
    for (const auto& [command, window, page, verdict] : cases)
        EXPECT_EQ(grants.check(command, window, page), verdict) << command << " " << window << " " << page;

    // Every command of the manifest reaches the windows of the one capability that grants it.
    for (const config::DesktopCommand& command : config::desktop_commands()) {
        // Every command in the manifest is granted by exactly one capability: the site, or
        // otherwise the banner.
        const bool site = command.granted_by == config::GrantedBy::site;
        EXPECT_EQ(grants.check(command.name, "main", app_page), site ? Verdict::allowed : Verdict::not_allowed)
            << command.name;
        EXPECT_EQ(grants.check(command.name, "screen-banner-1", banner_page),
                  site ? Verdict::not_allowed : Verdict::allowed)
            << command.name;
    }
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_desktop.monitor = Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0};
        m_log = m_home.home() / "debug.log";
    }
    // Runs setup_app against the fixture's desktop, states and context.
    std::expected<void, std::string> setup(const Args& args) { return setup_app(m_desktop, m_states, m_context, args); }
    std::filesystem::path prefs_file() const
    {
        // Preferences are kept in the data home, under a folder named by the app identifier.
        return m_home.data_home() / std::string(build::app_identifier) / "prefs.json";
    }
    // Returns an empty string while nothing has been logged yet.
    std::string log() const { return std::filesystem::exists(m_log) ? test::read_file(m_log) : ""; }

    test::TempHome m_home;
    std::filesystem::path m_log;
    test::ScopedEnv m_debug{"QM_DESKTOP_DEBUG", (m_home.home() / "debug.log").string()};
    ScriptedDesktop m_desktop;
    ManagedStates m_states;
    // The context is built afresh for each test, so a test can change it without affecting the
    // others.
    config::AppContext m_context = make_context();
};

TEST_F(SetupTest, FirstRunGrantsBuildsTrayTurnsLoginOnAndMakesBothWindows)
{
    ASSERT_TRUE(setup({"/opt/q/quillomere-desktop"}));
    // The companion comes once the main page has loaded.
    m_desktop.load_page("main", "http://127.0.0.1:47831/");
    // Runs the scheduled steps, among them the creation of the companion.
    m_desktop.run_delayed();
    // Set-up order: both grants, deep links, tray, login entry, shortcut, main window; the
    // companion comes last, from the delayed steps.
    EXPECT_EQ(
        m_desktop.journal(),
        (Args{"add_capability site", "add_capability screen-banner", "register_deep_link_schemes", "create_tray main",
              "enable_autostart", "register_shortcut Alt+Space", "create_window main", "create_window menubar"}));
    EXPECT_EQ(m_desktop.deep_link_schemes, (Args{"quillomere-desktop"}));
    EXPECT_TRUE(m_desktop.window("main")->visible);
    EXPECT_FALSE(m_desktop.window("menubar")->visible);
    EXPECT_TRUE(m_desktop.autostart);
    EXPECT_EQ(*m_states.keys.lock(), ShortcutStatus::on);
    // The first run saves the shortcut wish as on and marks the program as started.
    EXPECT_EQ(test::read_file(prefs_file()), R"({"shortcut":true,"started":true,"screen":false})");
    // The first log line is "start" followed by the version.
    EXPECT_EQ(log().substr(0, log().find('\n')), "start 0.3.0");
}

// The names of this process's threads that did not exist in `before`, by thread id. A new thread
// names itself, so a name that should appear is waited for.
using Threads = std::map<std::string, std::string>;
Threads threads_now()
{
    // Thread ids come from /proc/self/task; each comm file holds the thread's name with a trailing
    // newline.
    Threads threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        threads[task.path().filename()] = test::read_file(task.path() / "comm");
    return threads;
}
Threads new_threads(const Threads& before)
{
    Threads added;
    for (auto& [id, name] : threads_now())
        if (!before.contains(id))
            added[id] = name;
    return added;
}
// Exactly one new thread has the name. New threads that keep the process's name are passed over:
// a sanitizer runtime starts a thread of its own at the program's first thread start.
bool one_new_thread_named(const Threads& before, const std::string& name)
{
    return test::eventually([&] {
        auto added = new_threads(before);
        // The name plus "\n", because each comm file ends with a newline.
        return std::ranges::count_if(added, [&](const auto& thread) { return thread.second == name + "\n"; }) == 1;
    });
}

TEST_F(SetupTest, CompanionSweepAndUpdateTimerComeOnceAfterTheMainPagesFirstLoad)
{
    const Threads before = threads_now();
    ASSERT_TRUE(setup({"/opt/q/quillomere-desktop"}));
    EXPECT_FALSE(m_desktop.has_window("menubar"));

    m_desktop.load_page("main", "http://127.0.0.1:47831/");
    m_desktop.load_page("main", "http://127.0.0.1:47831/chat");
    // Even two loads create nothing until the delayed steps run.
    EXPECT_FALSE(m_desktop.has_window("menubar")) << "a pause after the load first";
    EXPECT_TRUE(new_threads(before).empty()) << "no sweep and no timer yet";
    // The pause after the first load and the deadline of set-up: the steps run on the first.
    EXPECT_EQ(m_desktop.run_delayed(), 2);
    ASSERT_TRUE(m_desktop.has_window("menubar"));
    EXPECT_FALSE(m_desktop.window("menubar")->visible);
    EXPECT_TRUE(one_new_thread_named(before, "qm-update-timer"));
    // The sweep runs apart from this thread, so its log line is waited for.
    EXPECT_TRUE(test::eventually([&] { return log().find("code checkpoints swept: 0\n") != std::string::npos; }))
        << log();
}

TEST_F(SetupTest, WithoutALoadTheLaterStepsComeAtTheDeadline)
{
    const Threads before = threads_now();
    ASSERT_TRUE(setup({"/opt/q/quillomere-desktop", "--autostart"}));
    // Without a page load only the deadline is scheduled; autostart alone does not show the
    // companion.
    EXPECT_EQ(m_desktop.run_delayed(), 1);
    ASSERT_TRUE(m_desktop.has_window("menubar"));
    EXPECT_FALSE(m_desktop.window("menubar")->visible);
    EXPECT_TRUE(one_new_thread_named(before, "qm-update-timer"));
}

TEST_F(SetupTest, WhatAsksForTheCompanionEarlyMakesItAtOnce)
{
    ASSERT_TRUE(setup({"/opt/q/quillomere-desktop"}));
    ASSERT_FALSE(m_desktop.has_window("menubar"));
    // A left click on the tray icon before the main page loaded shows it; the later steps leave
    // it as it is.
    ASSERT_TRUE(m_desktop.tray);
    // A default tray event counts as a left click, and it creates and shows the companion at once.
    m_desktop.tray->on_icon_event(TrayEvent{});
    EXPECT_TRUE(m_desktop.window("menubar")->visible);
    m_desktop.load_page("main", "http://127.0.0.1:47831/");
    m_desktop.run_delayed();
    EXPECT_TRUE(m_desktop.window("menubar")->visible);
    const Args journal = m_desktop.journal();
    // The later steps find the companion already made and do not create a second one.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "create_window menubar"), 1);
}

TEST_F(SetupTest, AtLoginTheMainWindowStaysHiddenAndMenubarShowsTheCompanion)
{
    ASSERT_TRUE(setup({"/opt/q/quillomere-desktop", "--autostart", "--menubar"}));
    // Autostart keeps the main window hidden, and menubar shows the companion.
    EXPECT_FALSE(m_desktop.window("main")->visible);
    EXPECT_TRUE(m_desktop.window("menubar")->visible);
    // A start at login is marked in the first log line.
    EXPECT_EQ(log().substr(0, log().find('\n')), "start 0.3.0 at login");
}

TEST_F(SetupTest, LaterRunsKeepTheUsersLoginChoiceAndShortcutWish)
{
    // Started is already true, so this is not a first run, and the saved wishes are followed.
    test::write_file(prefs_file(), R"({"shortcut":false,"started":true,"screen":false})");
    ASSERT_TRUE(setup({"/opt/q/quillomere-desktop"}));
    EXPECT_FALSE(m_desktop.autostart);
    EXPECT_TRUE(m_desktop.shortcuts.empty());
    EXPECT_EQ(*m_states.keys.lock(), ShortcutStatus::off);
}

TEST_F(SetupTest, AFailedLoginEntryIsLoggedAndTheFirstRunStillCounts)
{
    // A failing login entry is logged but does not end set-up, and the preferences still record
    // the first run.
    m_desktop.fail("enable_autostart", "read-only folder");
    ASSERT_TRUE(setup({"/opt/q/quillomere-desktop"}));
    EXPECT_NE(log().find("login not set: read-only folder\n"), std::string::npos) << log();
    EXPECT_EQ(test::read_file(prefs_file()), R"({"shortcut":true,"started":true,"screen":false})");
}

TEST_F(SetupTest, FailingStepsEndSetUpWithTheirFailure)
{
    const std::pair<const char*, std::string> cases[] = {
        {"add_capability", "grant refused"},
        {"register_deep_link_schemes", "no applications folder"},
        {"create_tray", "no tray"},
        {"create_window", "no display"},
    };
    // A fresh desktop and fresh states for each case keep one failure from carrying into the next;
    // setup_app returns the failing step's message unchanged.
    for (const auto& [operation, failure] : cases) {
        ScriptedDesktop desktop;
        ManagedStates states;
        desktop.fail(operation, failure);
        auto result = setup_app(desktop, states, m_context, {"/q"});
        ASSERT_FALSE(result) << operation;
        EXPECT_EQ(result.error(), failure) << operation;
    }
}

TEST_F(SetupTest, NoWindowIconIsTheFailureNoIcon)
{
    // Without a default window icon, set-up fails before the main window is made.
    m_context.default_window_icon.reset();
    auto result = setup({"/q"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no icon");
    EXPECT_FALSE(m_desktop.has_window("main"));
}

TEST_F(SetupTest, NoUserFolderEndsSetUpBeforeTheWindows)
{
    // With both unset, no data folder can be found for the preferences.
    test::ScopedEnv no_home("HOME", std::nullopt);
    test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    auto result = setup({"/q"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unknown path");
    EXPECT_FALSE(m_desktop.has_window("main"));
}

TEST(ConfigThread, BuildsOnAnEightMebibyteStackAndReportsFailures)
{
    std::size_t stack = 0;
    // Records the stack size of the thread the build runs on.
    auto built = build_config_on_own_thread([&]() -> std::expected<config::AppContext, std::string> {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        return make_context();
    });
    EXPECT_TRUE(built);
    // 8 MiB is 8 × 1024 × 1024 = 8388608 bytes.
    EXPECT_EQ(stack, 8388608u);

    auto failed = build_config_on_own_thread([]() -> std::expected<config::AppContext, std::string> {
        return std::unexpected(std::string("version text"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "version text");
    auto thrown =
        build_config_on_own_thread([]() -> std::expected<config::AppContext, std::string> { throw std::bad_alloc(); });
    // An exception thrown on the build thread comes back as an error instead of escaping.
    EXPECT_FALSE(thrown);
}

// The single-instance service of a process that is the first instance.
bool first_instance(const std::vector<std::string>&)
{
    // Answers false, which means no running instance took the arguments.
    return false;
}

TEST(RunApplication, ASecondStartHandsItsArgumentsOverAndBuildsNothing)
{
    std::vector<std::string> handed;
    bool built = false;
    bool ran = false;
    // The handover answers true, so the call returns 0 without building the configuration or
    // running the app.
    int code = run_application(
        {"/q", "--menubar"},
        [&](const std::vector<std::string>& args) {
            handed = args;
            return true;
        },
        [&](const ApplicationPlan&) -> std::expected<int, std::string> {
            ran = true;
            return 3;
        },
        [&]() -> std::expected<config::AppContext, std::string> {
            built = true;
            return make_context();
        });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(handed, (std::vector<std::string>{"/q", "--menubar"}));
    EXPECT_FALSE(built);
    EXPECT_FALSE(ran);
}

TEST(RunApplication, AConfigurationThatFailsWritesOneLineAndAnswers101)
{
    bool ran = false;
    testing::internal::CaptureStderr();
    int code = run_application(
        {"/q"}, first_instance,
        [&](const ApplicationPlan&) -> std::expected<int, std::string> {
            ran = true;
            return 0;
        },
        []() -> std::expected<config::AppContext, std::string> {
            return std::unexpected(std::string("bad\nversion"));
        });
    std::string err = testing::internal::GetCapturedStderr();
    // A configuration failure gives 101, and stderr gets a single line even though the message
    // holds a newline.
    EXPECT_EQ(code, 101);
    EXPECT_FALSE(ran) << "nothing is built after the configuration failed";
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("configuration"), std::string::npos) << err;
}

// A framework that builds the application on the scripted desktop, for run_application.
struct ScriptedRunner {
    ScriptedDesktop& desktop;
    int exit_code = 0;
    std::expected<int, std::string> operator()(const ApplicationPlan& plan) const
    {
        // Services are registered before set-up, as run_application's plan requires.
        plan.register_services(desktop);
        if (auto ready = plan.setup(desktop); !ready)
            return std::unexpected(ready.error());
        return exit_code;
    }
};

TEST(RunApplication, InstallsTheDispatcherAndServicesThenAnswersTheLoopsExitCode)
{
    test::TempHome home;
    ScriptedDesktop desktop;
    desktop.monitor = Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0};
    // The runner's exit code, 7, is passed through as the result.
    EXPECT_EQ(run_application({"/q"}, first_instance, ScriptedRunner{desktop, 7}), 7);

    ReplyOutcome os = desktop.invoke("main", "desktop_os", Json::object()).wait();
    EXPECT_EQ(os.value, "linux");

    ASSERT_TRUE(desktop.second_instance_handler);
    // The second-start handler installed by the services toggles the hidden companion into view on
    // "--menubar".
    desktop.second_instance_handler({"/q", "--menubar"});
    EXPECT_TRUE(desktop.window("menubar")->visible);
    ASSERT_TRUE(desktop.shortcut_handler);
    // A press of the global shortcut toggles the companion back to hidden.
    desktop.shortcut_handler("Alt+Space", ShortcutState::pressed);
    EXPECT_FALSE(desktop.window("menubar")->visible);
}

TEST(RunApplicationDeathTest, AFailedSetUpIsTheFatalFaultQuillomereStarts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed set-up ends the process with 101 and a message ending with the failing step's text.
    EXPECT_EXIT(
        {
            test::TempHome home;
            ScriptedDesktop desktop;
            desktop.fail("create_tray", "no tray here");
            run_application({"/q"}, first_instance, ScriptedRunner{desktop, 0});
        },
        ::testing::ExitedWithCode(101), "Quillomere starts: no tray here");
}

}  // namespace
}  // namespace qm
