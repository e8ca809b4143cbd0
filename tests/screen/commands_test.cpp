// The screen commands through the shell's dispatcher, as a page calls them.
#include <gtest/gtest.h>

#include <set>

#include "core/task_pool.h"
#include "screen/codes/result_code.h"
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

// Every result code and its text, each once: the texts pages and the web application compare.
TEST(ScreenResultCodes, EveryTextOnce)
{
    using screen::ResultCode;
    const std::vector<std::pair<ResultCode, std::string>> table = {
        {ResultCode::not_banner, "not_banner"},
        {ResultCode::ended, "ended"},
        {ResultCode::busy, "busy"},
        {ResultCode::capture_failed, "capture_failed"},
        {ResultCode::bad_picture, "bad_picture"},
        {ResultCode::encode_failed, "encode_failed"},
        {ResultCode::save_failed, "save_failed"},
        {ResultCode::screen_failed, "screen_failed"},
        {ResultCode::screen_not_allowed, "screen_not_allowed"},
        {ResultCode::screen_busy, "screen_busy"},
        {ResultCode::signature, "signature"},
    };
    std::set<std::string> texts;
    for (const auto& [code, text] : table) {
        EXPECT_EQ(screen::to_string(code), text);
        EXPECT_TRUE(texts.insert(screen::to_string(code)).second) << text;
    }
    // The table covers the whole enum: its last value is the table's last row.
    EXPECT_EQ(static_cast<std::size_t>(ResultCode::signature) + 1, table.size());
}

}  // namespace
}  // namespace qm
