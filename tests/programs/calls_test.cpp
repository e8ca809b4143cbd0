/*
 * Exercises tool calls on stored programs: calling a tool, refusing calls whose tool or tool list
 * does not match what is stored, restarting dead programs and shrinking oversized results. The
 * fixture gives each test its own home folder with a debug log, and stores programs there before
 * connecting them. desktop_program_call returns a JSON object with ok and either result or an
 * error word; the call helper unwraps that reply, so refusals show up as ok:false rather than as
 * failures.
 */
#include "programs/calls.h"

#include <future>

#include <gtest/gtest.h>

#include "core/strict_json.h"
#include "core/utf8.h"
#include "programs/commands.h"
#include "programs/tools.h"
#include "tests/programs/tool_support.h"
#include "tests/support/test_support.h"

namespace qm::programs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::ScopedEnv;
using qm::test::TempHome;
using qm::test::write_file;
using test::eventually;
using test::parse;
using test::process_alive;
using test::read_lines;
using test::read_pid;
using test::tool_program;

class CallTest : public ::testing::Test {
protected:
    // Resolves the program folders inside the temporary home; the dereference assumes this always
    // succeeds there.
    void SetUp() override { m_dirs = *resolve_program_dirs(); }

    fs::path file(const std::string& name) { return m_home.home() / name; }
    // Replaces the whole stored list with the one given.
    void store(std::vector<Program> list) { ASSERT_TRUE(save_programs(m_dirs.data, list)); }
    // Looks a program up in the stored list; an unknown id gives a default Program.
    Program stored(const std::string& id)
    {
        for (Program& p : load_programs(m_dirs.data)) {
            if (p.id == id)
                return p;
        }
        return {};
    }
    // Stores the program and records its current tool list, as adding it would.
    void add_connected(Program p)
    {
        auto list = load_programs(m_dirs.data);
        list.push_back(p);
        store(list);
        // Connecting starts the program and stores the tool list it reports, which later calls are
        // checked against.
        ASSERT_TRUE(connect_program(m_programs, m_dirs, p.id));
    }
    Json call(const std::string& id, const std::string& tool, Json args = Json::object(), CallLimits limits = {})
    {
        return *desktop_program_call(m_programs, id, tool, std::move(args), limits);
    }

    // Declared first because m_log's path is built from it, and members are initialised in
    // declaration order.
    TempHome m_home;
    ScopedEnv m_log{"QM_DESKTOP_DEBUG", (m_home.home() / "debug.log").string()};
    ProgramDirs m_dirs;
    Programs m_programs;
};

// Arguments are echoed back in the order they were given. An unknown program id gives "gone",
// which is still a reply and is logged like the four successful calls.
TEST_F(CallTest, CallsAToolAndLogsOneLinePerCall)
{
    add_connected(tool_program("p1"));
    EXPECT_EQ(call("p1", "echo", parse(R"({"b":1,"a":[2]})")),
              parse(R"({"ok":true,"result":{"content":[{"type":"text","text":"{\"b\":1,\"a\":[2]}"}]}})"));
    EXPECT_EQ(call("p1", "echo", nullptr)["result"]["content"][0]["text"], "null");
    EXPECT_EQ(call("p1", "echo", 5)["result"]["content"][0]["text"], "5");
    EXPECT_EQ(call("p1", "reply", parse(R"({"members":{}})")), parse(R"({"ok":true,"result":null})"));
    EXPECT_EQ(call("nope", "echo"), parse(R"({"ok":false,"error":"gone"})"));
    EXPECT_EQ(read_lines(file("debug.log")),
              (std::vector<std::string>{"program call: ok", "program call: ok", "program call: ok", "program call: ok",
                                        "program call: gone"}));
}

TEST_F(CallTest, RefusesToolsNotInTheStoredList)
{
    add_connected(tool_program("p1"));
    // Tool names are matched case by case. A program error of -32602, JSON-RPC's invalid-params
    // code, is reported as unknown_tool, while other codes give "failed".
    EXPECT_EQ(call("p1", "Echo")["error"], "unknown_tool");
    EXPECT_EQ(call("p1", "error", parse(R"({"code":-32602})"))["error"], "unknown_tool");
    EXPECT_EQ(call("p1", "error", parse(R"({"code":-32000})"))["error"], "failed");

    // A program stored without a tool list is not asked at all while its link lives.
    Program bare = tool_program("p2", {"--log=" + file("p2.log").string()});
    store({stored("p1"), bare});
    ASSERT_TRUE(connect_program(m_programs, m_dirs, "p2"));
    Program p2 = stored("p2");
    // With the tool list removed after connecting, the call must be refused on our side; p2's own
    // log proves no tools/call request reached it.
    p2.tools.reset();
    store({stored("p1"), p2});
    EXPECT_EQ(call("p2", "echo")["error"], "unknown_tool");
    for (const std::string& line : read_lines(file("p2.log")))
        EXPECT_EQ(line.find("tools/call"), std::string::npos);
}

TEST_F(CallTest, AProgramThatCouldNotStartListsItsToolsFirst)
{
    Program later = tool_program("p1");
    // A stored start failure makes the first call start the program and record its ten tools. That
    // call is refused with "changed" and the error is cleared, so the next call goes through.
    later.error = "start_failed";
    store({later});
    EXPECT_EQ(call("p1", "echo")["error"], "changed");
    EXPECT_EQ(stored("p1").tools->size(), 10u);
    EXPECT_FALSE(stored("p1").error);
    EXPECT_EQ(call("p1", "echo")["ok"], true);

    Program missing = tool_program("p2");
    // A command that cannot be found is reported and stored as the program's error.
    missing.command = "qm-no-such-command";
    store({stored("p1"), missing});
    EXPECT_EQ(call("p2", "echo")["error"], "not_found");
    EXPECT_EQ(stored("p2").error, "not_found");
}

TEST_F(CallTest, AChangedToolListIsStoredAndRefusedOnce)
{
    const fs::path tools = file("tools.json");
    write_file(tools, R"([{"name":"notify_changed","inputSchema":{"a":1,"b":2}},{"name":"echo","inputSchema":{}}])");
    add_connected(tool_program("p1", {"--tools-file=" + tools.string()}));

    // The same tools with their members in another order: the call goes on.
    write_file(tools, R"([{"inputSchema":{"b":2,"a":1},"name":"notify_changed"},{"name":"echo","inputSchema":{}}])");
    EXPECT_EQ(call("p1", "notify_changed")["ok"], true);
    EXPECT_EQ(call("p1", "echo")["ok"], true);

    // Another order of the tools themselves is a change.
    write_file(tools, R"([{"name":"echo","inputSchema":{}},{"name":"notify_changed","inputSchema":{"a":1,"b":2}}])");
    // notify_changed itself still succeeds. The next call finds the new list, stores it and is
    // refused once with "changed", and the call after that goes through.
    EXPECT_EQ(call("p1", "notify_changed")["ok"], true);
    EXPECT_EQ(call("p1", "echo")["error"], "changed");
    EXPECT_EQ((*stored("p1").tools)[0]["name"], "echo");
    EXPECT_EQ(call("p1", "echo")["ok"], true);

    // A whole number written with a fraction is another value, and so a change.
    write_file(tools, R"([{"name":"echo","inputSchema":{}},{"name":"notify_changed","inputSchema":{"a":1.0,"b":2}}])");
    EXPECT_EQ(call("p1", "notify_changed")["ok"], true);
    EXPECT_EQ(call("p1", "echo")["error"], "changed");
    EXPECT_TRUE((*stored("p1").tools)[1]["inputSchema"]["a"].is_number_float());
}

TEST_F(CallTest, TimeoutLeavesTheProgramRunningAndADeadProgramIsStartedAgain)
{
    const fs::path pid_file = file("p1.pid");
    add_connected(tool_program("p1", {"--pid-file=" + pid_file.string()}));
    const int first = read_pid(pid_file);
    // A 300 ms limit on a 1500 ms sleep times out, but the same process keeps running.
    EXPECT_EQ(call("p1", "sleep", parse(R"({"ms":1500})"), {300ms})["error"], "timeout");
    EXPECT_TRUE(process_alive(first));

    // A crashed program fails that call, and the next call starts a new process with a different
    // pid.
    EXPECT_EQ(call("p1", "crash")["error"], "failed");
    EXPECT_EQ(call("p1", "echo")["ok"], true);
    EXPECT_NE(read_pid(pid_file), first);
}

TEST_F(CallTest, NoOutputOfAProgramCanUpsetTheCall)
{
    add_connected(tool_program("p1"));
    // Stray lines, replies with unknown ids and very deep nesting are all ignored, and the real
    // reply still arrives.
    Json garbage = parse(
        R"({"lines":["not json","{\"id\":\"x\"}","[]","{\"jsonrpc\":\"2.0\",\"id\":999,\"result\":1}"],"deep":100000})");
    EXPECT_EQ(call("p1", "raw", garbage)["result"]["content"][0]["text"], "raw done");
    EXPECT_EQ(call("p1", "ask_host")["result"]["content"][0]["text"], "asked");
    // A line over the cap ends the link; the next call starts the program again.
    EXPECT_EQ(call("p1", "raw", parse(R"({"huge":1048577})"))["error"], "failed");
    EXPECT_EQ(call("p1", "echo")["ok"], true);
}

TEST_F(CallTest, CallsToOneProgramRunSideBySide)
{
    add_connected(tool_program("p1"));
    // The 100 ms pause lets the slow call be sent first. The quick call must then finish in under
    // a second, so calls do not wait for one another.
    auto slow = std::async(std::launch::async, [&] { return call("p1", "sleep", parse(R"({"ms":1500})")); });
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("p1", "echo")["ok"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(slow.get()["ok"], true);
}

TEST_F(CallTest, ARemovedProgramIsNeverStartedAgainByARacingCall)
{
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const fs::path pid_file = file("race" + std::to_string(round) + ".pid");
        // Each round uses its own pid file, so a pid from an earlier round cannot be mistaken for
        // this one.
        store({tool_program("p1", {"--pid-file=" + pid_file.string()}, std::vector<Json>{})});
        auto calling = std::async(std::launch::async, [&] { return call("p1", "echo"); });
        // Delays of 0 to 9 ms vary where the removal lands relative to the call in flight.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 10));
        auto removed = desktop_program_remove(m_programs, "p1");
        calling.get();
        ASSERT_TRUE(removed);
        const int pid = read_pid(pid_file);
        // Only a positive pid is checked; otherwise there is no process to have left running.
        if (pid > 0) {
            EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << "left running: " << pid;
        }
        // After every round no slot may remain, even one opened by the racing call.
        EXPECT_TRUE(m_programs.slots.lock()->empty());
    }
}

TEST(ShrinkToolResult, CutsOnlyWhatIsTooLarge)
{
    auto sized = [](std::size_t bytes) {
        Json r = parse(R"({"content":[{"type":"text","text":""}]})");
        // Pads the text so that the compact JSON is exactly the given number of bytes. The x
        // padding needs no escaping, so each x adds one byte.
        r["content"][0]["text"] = std::string(bytes - json::write_compact(r).size(), 'x');
        return r;
    };
    // 262144 bytes is left whole, while one byte more cuts the text to 65536 and adds isError
    // false.
    EXPECT_EQ(shrink_tool_result(sized(262144)), sized(262144));
    Json cut = shrink_tool_result(sized(262145));
    EXPECT_EQ(cut["isError"], false);
    EXPECT_EQ(cut["content"][0]["text"].get<std::string>().size(), 65536u);

    Json mixed = parse(
        R"({"content":[{"type":"text","text":"one"},{"type":"image","data":""},{"type":"text","text":"two"}],"isError":true,"more":1})");
    // Non-text content and unknown members are dropped, texts are joined with a blank line, and an
    // existing isError is kept.
    mixed["content"][1]["data"] = std::string(300000, 'i');
    EXPECT_EQ(json::write_compact(shrink_tool_result(mixed)),
              R"({"content":[{"type":"text","text":"one\n\ntwo"}],"isError":true})");

    // A result that is not an object becomes one empty text block.
    EXPECT_EQ(json::write_compact(shrink_tool_result(Json(std::string(300000, 's')))),
              R"({"content":[{"type":"text","text":""}],"isError":false})");

    std::string wide;
    for (int i = 0; i < 70000; ++i)
        wide += "\xF0\x9F\x98\x80";  // four bytes each, so the result passes the byte cap
    // 70000 four-byte characters make 280000 bytes, which is over the cap. The cut counts
    // characters, not bytes, so 65536 of them stay, which is 262144 bytes, and the odd isError
    // value is kept as it is.
    Json text_result = parse(R"({"content":[{"type":"text"}],"isError":"odd"})");
    text_result["content"][0]["text"] = wide;
    Json wide_cut = shrink_tool_result(text_result);
    EXPECT_EQ(count_chars(wide_cut["content"][0]["text"].get<std::string>()), 65536u);
    EXPECT_EQ(wide_cut["content"][0]["text"].get<std::string>().size(), 65536u * 4);
    EXPECT_EQ(wide_cut["isError"], "odd");
}

}  // namespace
}  // namespace qm::programs
