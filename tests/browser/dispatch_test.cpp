// The four browser commands through the shell's dispatcher, as a page calls them: arguments read
// by key (the Act record included), bodies run as tasks, rejections and resolved replies.
#include <gtest/gtest.h>

#include "core/task_pool.h"
#include "shell/dispatcher.h"
#include "shell/managed_states.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

class BrowserDispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dispatcher = std::make_unique<Dispatcher>(m_app, m_states, m_pool);
        m_app.set_command_dispatcher([this](Call& call) { return m_dispatcher->dispatch_command(call); });
        WindowOptions main;
        main.label = "main";
        ASSERT_TRUE(m_app.create_window(main));
    }

    ReplyOutcome invoke(const std::string& command, const std::string& args)
    {
        auto call = m_app.invoke("main", command, Json::parse(args));
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!call.settled() && std::chrono::steady_clock::now() < end) {
            m_app.run_posted();
            std::this_thread::sleep_for(1ms);
        }
        return call.wait(1ms);
    }
    std::vector<std::string> log() { return test::read_lines(m_home.home() / "debug.log"); }

    test::TempHome m_home;
    test::ScopedEnv m_log{"QM_DESKTOP_DEBUG", (m_home.home() / "debug.log").string()};
    // No browser anywhere: a fresh look must not start the machine's own.
    test::ScopedEnv m_browser{"QM_BROWSER", std::nullopt};
    test::ScopedEnv m_path{"PATH", (m_home.home() / "no-programs").string()};
    test::ScopedEnv m_program_files{"ProgramFiles", std::nullopt};
    test::ScopedEnv m_program_files_x86{"ProgramFiles(x86)", std::nullopt};
    test::ScopedEnv m_local_app_data{"LOCALAPPDATA", std::nullopt};
    ScriptedDesktop m_app;
    ManagedStates m_states;
    TaskPool m_pool;
    std::unique_ptr<Dispatcher> m_dispatcher;
};

TEST_F(BrowserDispatchTest, ArgumentsAndAnswers)
{
    struct Case {
        const char* command;
        const char* args;
        ReplyOutcome::Kind kind;
        Json value;
    };
    using K = ReplyOutcome::Kind;
    const std::vector<Case> cases = {
        {"desktop_browser_act", R"({"session":"d_a"})", K::rejected,
         "invalid args `act` for command `desktop_browser_act`: command desktop_browser_act missing required key act"},
        {"desktop_browser_act", R"({"session":"d_a","act":{"kind":"Click","i":1}})", K::rejected,
         "invalid args `act` for command `desktop_browser_act`: unknown variant `Click`, expected one of `go`, "
         "`click`, "
         "`type`, `select`, `scroll`, `back`, `key`, `wait`"},
        {"desktop_browser_act", R"({"session":"x_a","act":["back"]})", K::rejected, "bad_session"},
        {"desktop_browser_act", R"({"session":"d_a","act":["click",1]})", K::resolved_json,
         Json{{"ok", false}, {"error", "tab_closed"}}},
        {"desktop_browser_look", R"({"session":"d_a"})", K::rejected,
         "invalid args `fresh` for command `desktop_browser_look`: command desktop_browser_look missing required key "
         "fresh"},
        {"desktop_browser_look", R"({"session":"d_a","fresh":false})", K::rejected, "tab_closed"},
        {"desktop_browser_look", R"({"session":"d_a","fresh":true})", K::rejected, "no_browser"},
        {"desktop_browser_front", R"({"session":"d_a"})", K::resolved_json, false},
        {"desktop_browser_front", R"({"session":"d_toolong_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", K::rejected,
         "bad_session"},
        {"desktop_browser_close", R"({"session":"d_a"})", K::resolved_json, nullptr},
        {"desktop_browser_close", R"({"session":7})", K::rejected,
         "invalid args `session` for command `desktop_browser_close`: invalid type: integer, expected a string"},
    };
    for (const Case& c : cases) {
        ReplyOutcome outcome = invoke(c.command, c.args);
        EXPECT_EQ(outcome.kind, c.kind) << c.command << " " << c.args << ": " << outcome.value.dump();
        EXPECT_EQ(outcome.value, c.value) << c.command << " " << c.args;
    }
    EXPECT_EQ(log(),
              (std::vector<std::string>{"browser act click: tab_closed", "browser look failed", "browser look failed",
                                        "browser front", "browser close"}));
}

}  // namespace
}  // namespace qm
