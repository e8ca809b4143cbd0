/*
 * Tests the command layer between page calls and native bodies. Typed argument readers are checked
 * against their exact rejection texts, and the command table is checked against the manifest's
 * list of names. The Dispatcher looks up each call, reads its arguments in declared order and runs
 * the body at once or on the task pool. A ScriptedDesktop sends calls the way a page would and
 * waits for their replies. TaskPool's reuse of idle workers and their ending are checked directly.
 */
#include "shell/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config/manifest.h"
#include "core/task_pool.h"
#include "shell/managed_states.h"
#include "tests/support/desktop/scripted_desktop.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

Json parse(std::string_view text)
{
    return Json::parse(text);
}

// ---- argument readers ----

struct ReaderCase {
    const char* what;
    std::string args;  // JSON text of the arguments object
    ArgKind kind;
    std::string key;
    std::string expect;  // the value read, as compact JSON ("absent" for a missing optional), or "!<rejection>"
};

// Each kind is sent to its reader, and the result becomes compact JSON on success or "!" plus the
// message on failure, so one table can check both outcomes.
std::string read_as_text(const ArgSource& source, ArgKind kind, std::string_view key)
{
    auto show = [](auto&& result, auto to_json) -> std::string {
        if (!result)
            return "!" + result.error();
        return to_json(*result);
    };
    switch (kind) {
    case ArgKind::text: return show(read_text(source, key), [](auto& v) { return Json(v).dump(); });
    case ArgKind::optional_text:
        // "absent" tells a missing or null optional apart from a present text.
        return show(read_optional_text(source, key), [](auto& v) { return v ? Json(*v).dump() : "absent"; });
    case ArgKind::flag: return show(read_flag(source, key), [](auto& v) { return Json(v).dump(); });
    case ArgKind::number: return show(read_number(source, key), [](auto& v) { return Json(v).dump(); });
    case ArgKind::byte_list: return show(read_byte_list(source, key), [](auto& v) { return Json(v).dump(); });
    case ArgKind::value: return show(read_value(source, key), [](auto& v) { return v.dump(); });
    case ArgKind::record: return show(read_text_list(source, key), [](auto& v) { return Json(v).dump(); });
    }
    // Reached only for a kind outside the listed ones.
    return "?";
}

TEST(CommandArgs, ReadsEachKindAndRejectsWithTheFramesText)
{
    // Every rejection names the key and the command in this frame before the reader's own message.
    const std::string fit_frame = "!invalid args `height` for command `desktop_fit`: ";
    // Integers read as numbers come back as doubles (300 gives 300.0); arguments that are not an
    // object read as if the key were missing; null is a value but not a text; a flag is never
    // taken from 1; bytes must be whole numbers from 0 to 255.
    const ReaderCase cases[] = {
        {"number from an integer", R"({"height":300})", ArgKind::number, "height", "300.0"},
        {"number from a fraction", R"({"height":300.5})", ArgKind::number, "height", "300.5"},
        {"number from a string", R"({"height":"300"})", ArgKind::number, "height",
         fit_frame + "invalid type: string, expected a number"},
        {"number missing", R"({})", ArgKind::number, "height",
         fit_frame + "command desktop_fit missing required key height"},
        {"arguments not an object", R"([1,2])", ArgKind::number, "height",
         fit_frame + "command desktop_fit missing required key height"},
        {"text", R"({"path":"/chat"})", ArgKind::text, "path", R"("/chat")"},
        {"text null is not a text", R"({"path":null})", ArgKind::text, "path",
         "!invalid args `path` for command `desktop_fit`: invalid type: null, expected a string"},
        {"optional text missing", R"({})", ArgKind::optional_text, "id", "absent"},
        {"optional text null", R"({"id":null})", ArgKind::optional_text, "id", "absent"},
        {"optional text given", R"({"id":"a"})", ArgKind::optional_text, "id", R"("a")"},
        {"optional text of a number", R"({"id":5})", ArgKind::optional_text, "id",
         "!invalid args `id` for command `desktop_fit`: invalid type: integer, expected a string or null"},
        {"flag", R"({"on":true})", ArgKind::flag, "on", "true"},
        {"flag from 1", R"({"on":1})", ArgKind::flag, "on",
         "!invalid args `on` for command `desktop_fit`: invalid type: integer, expected a boolean"},
        {"bytes", R"({"png":[0,137,255]})", ArgKind::byte_list, "png", "[0,137,255]"},
        {"bytes empty", R"({"png":[]})", ArgKind::byte_list, "png", "[]"},
        {"byte 256", R"({"png":[1,256]})", ArgKind::byte_list, "png",
         "!invalid args `png` for command `desktop_fit`: invalid value: integer `256`, expected an integer from 0 to "
         "255"},
        {"byte -1", R"({"png":[-1]})", ArgKind::byte_list, "png",
         "!invalid args `png` for command `desktop_fit`: invalid value: integer `-1`, expected an integer from 0 to "
         "255"},
        {"byte 1.5", R"({"png":[1.5]})", ArgKind::byte_list, "png",
         "!invalid args `png` for command `desktop_fit`: invalid type: floating point number, expected a byte from 0 "
         "to 255"},
        {"bytes as a string", R"({"png":"abc"})", ArgKind::byte_list, "png",
         "!invalid args `png` for command `desktop_fit`: invalid type: string, expected a list of bytes"},
        {"value null", R"({"args":null})", ArgKind::value, "args", "null"},
        {"value missing", R"({})", ArgKind::value, "args",
         "!invalid args `args` for command `desktop_fit`: command desktop_fit missing required key args"},
        {"text list", R"({"names":["a","b"]})", ArgKind::record, "names", R"(["a","b"])"},
        {"text list with a number", R"({"names":["a",2]})", ArgKind::record, "names",
         "!invalid args `names` for command `desktop_fit`: invalid type: integer, expected a string"},
    };
    for (const ReaderCase& c : cases) {
        CallArguments arguments = parse(c.args);
        // The command name given here is the one the rejection texts name.
        ArgSource source{"desktop_fit", arguments};
        EXPECT_EQ(read_as_text(source, c.kind, c.key), c.expect) << c.what;
    }
}

TEST(CommandArgs, BytesPayloadFailsEveryKindIncludingOptional)
{
    // A bytes payload has no keys, so every reader, the optional one included, fails with the same
    // text instead of treating the key as absent.
    CallArguments arguments = Bytes{1, 2, 3};
    ArgSource source{"desktop_screen_end", arguments};
    const std::string expect = "!invalid args `id` for command `desktop_screen_end`: command desktop_screen_end "
                               "expected a value for key id but the IPC call used a bytes payload";
    EXPECT_EQ(read_as_text(source, ArgKind::optional_text, "id"), expect);
    EXPECT_EQ(read_as_text(source, ArgKind::text, "id"), expect);
}

// ---- the table ----

// The manifest holds the one list of command names; the table's typed rows must name each of
// them once, and nothing else.
TEST(CommandTable, RowsNameEachCommandOfTheManifestOnce)
{
    std::vector<std::string_view> rows;
    for (const CommandSpec& spec : command_table())
        rows.push_back(spec.name);
    // Only the rows are sorted before comparing, so the manifest's names must already come in
    // sorted order, and a duplicate row or a missing name fails the match.
    std::sort(rows.begin(), rows.end());
    const auto names = config::desktop_command_names();
    EXPECT_EQ(rows, std::vector<std::string_view>(names.begin(), names.end()));
}

TEST(CommandTable, ArgumentsStandInTheOrderTheyAreRead)
{
    // Lists a command's arguments in declared order as "key:kind", using each kind's display text.
    auto keys = [](std::string_view name) {
        std::vector<std::string> out;
        for (const CommandSpec& spec : command_table()) {
            if (spec.name == name) {
                for (const ArgSpec& arg : spec.args)
                    out.push_back(std::string(arg.key) + ":" + to_string(arg.kind));
            }
        }
        return out;
    };
    EXPECT_EQ(keys("desktop_screen_start"),
              (std::vector<std::string>{"payload:text", "sig:text", "iceServers:JSON value", "lang:optional text"}));
    EXPECT_EQ(keys("desktop_tray"), (std::vector<std::string>{"png:byte list", "tip:text"}));
    EXPECT_EQ(keys("desktop_program_import"), (std::vector<std::string>{"from:text", "names:record", "lang:text"}));
}

// ---- the dispatcher ----

class DispatcherTest : public ::testing::Test {
protected:
    // The dispatcher is built from the other members and declared last, so it is destroyed before
    // the table, pool, states and desktop it was given.
    void serve(std::vector<CommandSpec> table)
    {
        m_table = std::move(table);
        m_dispatcher = std::make_unique<Dispatcher>(m_desktop, m_states, m_pool, m_table);
        m_desktop.set_command_dispatcher([this](Call& call) { return m_dispatcher->dispatch_command(call); });
    }
    // Also checks the call was rejected; a non-string rejection is dumped so the test can still
    // compare it.
    static std::string rejection(const ReplyOutcome& outcome)
    {
        EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::rejected);
        return outcome.value.is_string() ? outcome.value.get<std::string>() : outcome.value.dump();
    }

    ScriptedDesktop m_desktop;
    ManagedStates m_states;
    TaskPool m_pool;
    std::vector<CommandSpec> m_table;
    std::unique_ptr<Dispatcher> m_dispatcher;
};

TEST_F(DispatcherTest, UnknownCaseVariantAndUnbuiltNamesAreNotFound)
{
    // A planned row has no body and is not found, like an unknown name; lookup is exact, so case
    // variants and the empty name also fail.
    serve({command("desktop_os", Runs::at_once, [](CommandContext&) -> CommandResult { return "linux"; }),
           planned("desktop_info", Runs::at_once)});
    for (std::string name : {"desktop_nope", "Desktop_os", "desktop_OS", "desktop_info", ""}) {
        auto call = m_desktop.invoke("main", name, Json::object());
        EXPECT_FALSE(call.known) << name;
        EXPECT_EQ(rejection(call.wait()), "Command " + name + " not found");
    }
}

TEST_F(DispatcherTest, AtOnceCommandRunsOnTheCallingThreadAndSeesItsWindow)
{
    std::thread::id ran_on;
    serve({command(
        "desktop_fit", Runs::at_once,
        [&](CommandContext& context, double height) -> CommandResult {
            ran_on = std::this_thread::get_id();
            return Json{{"height", height}, {"window", context.window}};
        },
        number("height"))});
    auto call = m_desktop.invoke("menubar", "desktop_fit", parse(R"({"height":300.5})"));
    // An at-once command has settled before invoke returns, without any wait.
    ASSERT_TRUE(call.settled()) << "answered before dispatch returns";
    EXPECT_EQ(call.wait().value, parse(R"({"height":300.5,"window":"menubar"})"));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, FirstArgumentFailureRejectsAndTheBodyNeverRuns)
{
    bool ran = false;
    auto body = [&](CommandContext&, std::string, std::string) -> CommandResult {
        ran = true;
        return nullptr;
    };
    serve({command("desktop_note", Runs::at_once, body, text("title"), text("body")),
           command("desktop_code_call", Runs::task, body, text("payload"), text("sig"))});
    // Arguments are read in declared order, so the missing title is reported and the wrong-typed
    // body is never checked.
    auto at_once = m_desktop.invoke("main", "desktop_note", parse(R"({"body":3})"));
    EXPECT_EQ(rejection(at_once.wait()),
              "invalid args `title` for command `desktop_note`: command desktop_note missing required key title");
    auto in_task = m_desktop.invoke("main", "desktop_code_call", parse(R"({"payload":"p","sig":false})"));
    EXPECT_EQ(rejection(in_task.wait()),
              "invalid args `sig` for command `desktop_code_call`: invalid type: boolean, expected a string");
    // Neither body ran, whether it was to run at once or on the pool.
    EXPECT_FALSE(ran);
}

TEST_F(DispatcherTest, FailuresAndBinaryAnswersReachThePage)
{
    serve({command(
               "desktop_open", Runs::at_once,
               [](CommandContext&, std::string) -> CommandResult { return command_failure("not_ours"); }, text("path")),
           command(
               "desktop_screen_frame_ready", Runs::task,
               [](CommandContext&, std::string) -> BinaryResult {
                   return Bytes{0xff, 0xd8};
               },
               text("id"))});
    EXPECT_EQ(rejection(m_desktop.invoke("main", "desktop_open", parse(R"({"path":"x"})")).wait()), "not_ours");
    // A binary result is delivered to the page as bytes, not as JSON.
    ReplyOutcome frame =
        m_desktop.invoke("screen-banner-1", "desktop_screen_frame_ready", parse(R"({"id":"s"})")).wait();
    EXPECT_EQ(frame.kind, ReplyOutcome::Kind::resolved_bytes);
    EXPECT_EQ(frame.bytes, (Bytes{0xff, 0xd8}));
}

TEST_F(DispatcherTest, TasksThatThrowStillSettleTheirCall)
{
    // The Guarded is left as the throw inside the lock leaves it; the task that locks it later
    // rejects with the text checked below.
    Guarded<int> poisoned{0};
    try {
        auto held = poisoned.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    serve({command("desktop_programs", Runs::task,
                   [](CommandContext&) -> CommandResult { throw std::runtime_error("boom"); }),
           command("desktop_code_folders", Runs::task,
                   [&](CommandContext&) -> CommandResult { return *poisoned.lock(); })});
    // A body that throws still settles its call, with the unanswered-call text.
    EXPECT_EQ(rejection(m_desktop.invoke("main", "desktop_programs", Json::object()).wait()), unanswered_call_text);
    EXPECT_EQ(rejection(m_desktop.invoke("main", "desktop_code_folders", Json::object()).wait()), "one lock");
    // The pool goes on serving after a task died.
    EXPECT_EQ(rejection(m_desktop.invoke("main", "desktop_programs", Json::object()).wait()), unanswered_call_text);
}

TEST_F(DispatcherTest, BlockedTasksNeverStarveLaterOnes)
{
    // Every task waits until all of them run at once: a fixed pool smaller than this would hang.
    constexpr int tasks = 24;
    // No task can return until all 24 have reached the barrier, so every one needs its own thread
    // at the same time.
    std::barrier all_running(tasks);
    std::set<std::thread::id> threads;
    std::mutex mutex;
    serve({command(
        "desktop_program_call", Runs::task,
        [&](CommandContext&, std::string id, std::string, Json) -> CommandResult {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            all_running.arrive_and_wait();
            return id;
        },
        text("id"), text("tool"), value("args"))});
    std::vector<ScriptedDesktop::CallResult> calls;
    for (int i = 0; i < tasks; ++i) {
        calls.push_back(m_desktop.invoke("main", "desktop_program_call",
                                         Json{{"id", std::to_string(i)}, {"tool", "t"}, {"args", nullptr}}));
        EXPECT_TRUE(calls.back().known);
    }
    for (int i = 0; i < tasks; ++i)
        EXPECT_EQ(calls[i].wait(5s).value, std::to_string(i));
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(tasks));
    // Task commands never run on the thread that invoked them.
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(TaskPool, IdleWorkersAreReusedAndEndAfterTheirIdleTime)
{
    // Workers end after 100 ms without work.
    TaskPool pool(100ms);
    std::atomic<int> done = 0;
    for (int round = 0; round < 3; ++round) {
        // Each round waits for its task and then 5 ms, so the next submit finds the same worker
        // idle and reuses it rather than adding another.
        ASSERT_TRUE(pool.submit([&] { ++done; }));
        while (done.load() <= round)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(pool.worker_count(), 1u);
    // Workers end on their own after the idle time, so the count is polled for up to five seconds.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool.worker_count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.worker_count(), 0u);
}

}  // namespace
}  // namespace qm
