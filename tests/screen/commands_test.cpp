// The screen commands through the shell's dispatcher, as a page calls them.
#include <gtest/gtest.h>

#include "core/task_pool.h"
#include "shell/dispatcher.h"
#include "shell/managed_states.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

class ScreenCommands : public ::testing::Test {
protected:
    ScreenCommands()
    {
        desktop.set_command_dispatcher([this](Call& call) { return dispatcher.dispatch_command(call); });
    }

    ReplyOutcome call(std::string_view window, std::string command, Json args)
    {
        auto result = desktop.invoke(window, std::move(command), std::move(args));
        EXPECT_TRUE(result.known);
        return result.wait();
    }

    qm::test::TempHome home;
    ScriptedDesktop desktop;
    ManagedStates states;
    TaskPool pool;
    Dispatcher dispatcher{desktop, states, pool};
};

TEST_F(ScreenCommands, AnswerThroughTheDispatcher)
{
    ReplyOutcome state = call("main", "desktop_screen_state", Json{{"lang", "es"}});
    ASSERT_EQ(state.kind, ReplyOutcome::Kind::resolved_json);
    EXPECT_EQ(state.value["os"], "linux");
    EXPECT_EQ(state.value["allowed"], false);

    ReplyOutcome end = call("main", "desktop_screen_end", Json::object());
    EXPECT_EQ(end.value, Json(false));

    // The banner commands refuse every other window, also as tasks.
    for (const char* command :
         {"desktop_screen_frame_ready", "desktop_screen_stop", "desktop_screen_input", "desktop_screen_answer"}) {
        SCOPED_TRACE(command);
        ReplyOutcome refused = call("main", command, Json{{"id", "sc_aaaaaaaaaaaaaaaa"}, {"message", "x"}});
        EXPECT_EQ(refused.kind, ReplyOutcome::Kind::rejected);
        EXPECT_EQ(refused.value, Json("not_banner"));
    }

    // A start with a garbage payload resolves with a code, never a rejection.
    ReplyOutcome start =
        call("main", "desktop_screen_start", Json{{"payload", "!!"}, {"sig", "??"}, {"iceServers", Json::array()}});
    EXPECT_EQ(start.value, (Json{{"code", "screen_failed"}, {"detail", "signature"}}));
    ReplyOutcome missing = call("main", "desktop_screen_start", Json{{"payload", "x"}, {"sig", "y"}});
    EXPECT_EQ(missing.kind, ReplyOutcome::Kind::rejected);
}

}  // namespace
}  // namespace qm
