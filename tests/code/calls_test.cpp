/*
 * Checks the coding-call registry and the argument and reply helpers. Three predicates sort
 * strings into call, session and folder ids. Stops that arrive before their call registers wait in
 * a queue that registration reads, and stops can also reach running calls by id or by folder. Each
 * test builds its own Code, so no registry state passes between tests.
 */
#include "code/calls.h"

#include <gtest/gtest.h>

#include <thread>

#include "code/args.h"
#include "core/strict_json.h"

namespace qm::code {
namespace {

using namespace std::chrono_literals;

TEST(CodeIds, FormsOfCallSessionAndFolderIds)
{
    // One id with the answer expected from each of the three id checks.
    struct Case {
        std::string_view id;
        bool call, session, folder;
    };
    // Call ids of 40 and 41 characters after "cc_" mark the upper bound of the call form; both are
    // still short enough to pass as session ids.
    const std::string call40 = "cc_" + std::string(40, 'a');
    const std::string call41 = "cc_" + std::string(41, 'a');
    const std::string session64(64, 's');
    const std::string session65(65, 's');
    // By these rows a session id holds at most 64 characters, while a dot, a space or a slash, or
    // an empty string, makes a string no id of any kind.
    const Case cases[] = {
        {"cc_abcdefgh", true, true, false},
        {"cc_abcdefg", false, true, false},
        {call40, true, true, false},
        {call41, false, true, false},
        {"cc_ab.cdefgh", false, false, false},
        {"cc_ab cdefgh", false, false, false},
        {"xx_abcdefgh", false, true, false},
        {"f12345678", false, true, true},
        {"F12345678", false, true, false},
        {"f1234567", false, true, false},
        {"f1234567A", false, true, false},
        {"g12345678", false, true, false},
        {session64, false, true, false},
        {session65, false, false, false},
        {"", false, false, false},
        {"a/b", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(check_call_id(c.id), c.call);
        EXPECT_EQ(check_session_id(c.id), c.session);
        EXPECT_EQ(check_folder_id(c.id), c.folder);
    }
    // Tool names are case-sensitive.
    EXPECT_TRUE(is_tool_name("run"));
    EXPECT_FALSE(is_tool_name("Run"));
}

TEST(CodeRegistry, EarlyStopsLiveLessThan120Seconds)
{
    Code code;
    // A fixed start lets the registrations below sit exactly 119s and 120s after the stops.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(stop_code_call(code, "cc_early001", t0));
    EXPECT_FALSE(stop_code_call(code, "cc_early002", t0));
    // A string that fails the call-id form is answered false and never queued, so only two stops
    // wait.
    EXPECT_FALSE(stop_code_call(code, "not-a-call", t0));  // not remembered
    EXPECT_EQ(code.calls.lock()->early_stops.size(), 2u);

    // A queued stop still stops a call registered 119s after it, but not one registered at 120s.
    // The guards are temporaries, so each is released at the end of its statement.
    EXPECT_TRUE(register_code_call(code, "cc_early001", "f12345678", t0 + 119s).stopped());
    EXPECT_FALSE(register_code_call(code, "cc_early002", "f12345678", t0 + 120s).stopped());
    EXPECT_TRUE(code.calls.lock()->running.empty());  // guards released
}

TEST(CodeRegistry, SixtyFiveEarlyStopsForgetTheFirst)
{
    Code code;
    auto now = std::chrono::steady_clock::now();
    // Only the first of the 65 queued stops is dropped, so the queue keeps the 64 newest.
    for (int i = 0; i < 65; ++i)
        stop_code_call(code, "cc_stop" + std::to_string(1000 + i), now);
    EXPECT_FALSE(register_code_call(code, "cc_stop1000", "f12345678", now).stopped());
    for (int i = 1; i < 65; ++i)
        EXPECT_TRUE(register_code_call(code, "cc_stop" + std::to_string(1000 + i), "f12345678", now).stopped());
}

TEST(CodeRegistry, TwoEarlyStopsForOneIdAreTakenOneAtATime)
{
    Code code;
    stop_code_call(code, "cc_twice0001");
    stop_code_call(code, "cc_twice0001");
    // One registration takes one queued stop and leaves the other, so the count falls from 2 to 1.
    EXPECT_TRUE(register_code_call(code, "cc_twice0001", "f12345678").stopped());
    EXPECT_EQ(code.calls.lock()->early_stops.size(), 1u);
}

TEST(CodeRegistry, StopOfARunningCallAndOfAFolder)
{
    Code code;
    CallGuard a = register_code_call(code, "cc_running01", "faaaaaaaa");
    CallGuard b = register_code_call(code, "cc_running02", "faaaaaaaa");
    CallGuard c = register_code_call(code, "cc_running03", "fbbbbbbbb");
    EXPECT_TRUE(stop_code_call(code, "cc_running01"));
    EXPECT_TRUE(a.stopped());
    // Both calls in folder faaaaaaaa are counted, even though cc_running01 was already stopped, so
    // the answer is 2 and not 1.
    EXPECT_EQ(stop_folder_calls(code, "faaaaaaaa"), 2u);
    EXPECT_TRUE(b.stopped());
    EXPECT_FALSE(c.stopped());
    // Once released, the id is no longer running, so the next stop is queued as an early one.
    a.release();
    // After the call has ended a stop is remembered and answered false.
    EXPECT_FALSE(stop_code_call(code, "cc_running01"));
}

TEST(CodeRegistry, ReleaseLeavesANewerCallWithTheSameId)
{
    Code code;
    CallGuard older = register_code_call(code, "cc_reused001", "f12345678");
    CallGuard newer = register_code_call(code, "cc_reused001", "f12345678");
    // Releasing the older guard must remove only its own entry, or the stop below would miss the
    // newer call.
    older.release();
    EXPECT_TRUE(stop_code_call(code, "cc_reused001"));
    EXPECT_TRUE(newer.stopped());
    EXPECT_FALSE(older.stopped());
}

// A stop racing a registration is never lost: it either finds the call running or waits in the
// queue that the registration reads, both under one lock.
TEST(CodeRegistry, AStopRacingARegistrationIsNeverLost)
{
    Code code;
    // Many rounds give the race many interleavings, and a fresh id each round keeps an earlier
    // round's stop from satisfying this one.
    for (int i = 0; i < 2000; ++i) {
        std::string id = "cc_race" + std::to_string(100000 + i);
        std::optional<CallGuard> guard;
        std::thread registering([&] { guard.emplace(register_code_call(code, id, "f12345678")); });
        stop_code_call(code, id);
        registering.join();
        ASSERT_TRUE(guard->stopped()) << "stop lost at round " << i;
    }
}

TEST(CodeRegistry, OneRunPerSession)
{
    Code code;
    auto first = claim_run_session(code, "s1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(claim_run_session(code, "s1"));
    EXPECT_TRUE(claim_run_session(code, "s2"));
    // Releasing the claim frees s1 for a new run.
    first->release();
    EXPECT_TRUE(claim_run_session(code, "s1"));
}

TEST(CodeReply, MembersInOrderAndNoDetailWhenThereIsNone)
{
    Json value = Json::object();
    value["x"] = 1;
    EXPECT_EQ(json::write_compact(build_code_reply(value)), R"({"ok":true,"value":{"x":1}})");
    // A plain failure carries no detail; command_failed reports coding_command_failed and puts the
    // given code under "detail".
    EXPECT_EQ(json::write_compact(build_code_reply(failure(ResultCode::coding_stopped))),
              R"({"ok":false,"code":"coding_stopped"})");
    EXPECT_EQ(json::write_compact(build_code_reply(command_failed(ResultCode::bad_call))),
              R"({"ok":false,"code":"coding_command_failed","detail":"bad_call"})");
}

TEST(CodeArgs, ReadersTable)
{
    auto args = json::read_json(
        R"({"t":"x","e":"","n":5,"big":1e30,"neg":-5,"frac":1.5,"two":2.0,"s":"5","nul":null,"b":true,"yes":"yes"})");
    ASSERT_TRUE(args);
    // An empty string is accepted as required text, while null or a number is refused.
    EXPECT_EQ(*required_text_arg(*args, "e"), "");
    EXPECT_FALSE(required_text_arg(*args, "missing"));
    EXPECT_FALSE(required_text_arg(*args, "nul"));
    EXPECT_FALSE(required_text_arg(*args, "n"));
    // Null reads as an absent optional text, but a number is still an error.
    EXPECT_EQ(*optional_text_arg(*args, "nul"), std::nullopt);
    EXPECT_FALSE(optional_text_arg(*args, "n"));
    // A missing or null member gives the default 7, and 2.0 reads as 2. 1e30 is capped at
    // UINT64_MAX, while a negative, fractional or string value is refused as bad_args.
    EXPECT_EQ(*number_arg(*args, "n", 7), 5u);
    EXPECT_EQ(*number_arg(*args, "missing", 7), 7u);
    EXPECT_EQ(*number_arg(*args, "nul", 7), 7u);
    EXPECT_EQ(*number_arg(*args, "two", 7), 2u);
    EXPECT_EQ(*number_arg(*args, "big", 7), UINT64_MAX);
    for (const char* bad : {"neg", "frac", "s"})
        EXPECT_EQ(number_arg(*args, bad, 7).error(),
                  (CodeError{ResultCode::coding_command_failed, ResultCode::bad_args}));
    EXPECT_TRUE(*flag_arg(*args, "b"));
    // A null flag reads false, and the string "yes" is refused rather than read as true.
    EXPECT_FALSE(*flag_arg(*args, "nul"));
    EXPECT_FALSE(flag_arg(*args, "yes"));
}

}  // namespace
}  // namespace qm::code
