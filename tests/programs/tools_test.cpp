/*
 * Tests how tool listings from a running program are read and how connecting records the outcome,
 * using the qm_test_tool program started through start_program. read_tool_entry is checked on its
 * own. list_program_tools is driven against the tool with options that page the list, never end
 * it, replace its result or fill it with large entries, and the tool's log of received lines shows
 * which cursors were sent. connect_program is checked through a stored list in the data folder,
 * and the last test covers how program slots are shared, closed and fetched again.
 */
#include "programs/tools.h"

#include <gtest/gtest.h>

#include "core/strict_json.h"
#include "programs/launch.h"
#include "tests/programs/tool_support.h"
#include "tests/support/test_support.h"

namespace qm::programs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::TempHome;
using qm::test::write_file;
using test::eventually;
using test::parse;
using test::process_alive;
using test::read_lines;
using test::read_pid;
using test::tool_program;

TEST(ToolEntry, KeepsTheFiveMembersInOrder)
{
    // Each kept entry has exactly name, title, description, inputSchema and readOnly, in that
    // order. A top-level string title wins even when it is empty, and annotations.title fills in
    // for the first case, which has none. A readOnlyHint given as the string "true" gives false,
    // and a non-string title or non-object annotations fall back to empty and false.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"name":"t","inputSchema":{"b":1,"a":2},"extra":1,"annotations":{"title":"T","readOnlyHint":true}})",
         R"({"name":"t","title":"T","description":"","inputSchema":{"b":1,"a":2},"readOnly":true})"},
        {R"({"description":"d","title":"","name":"","inputSchema":{},"annotations":{"title":"T","readOnlyHint":"true"}})",
         R"({"name":"","title":"","description":"d","inputSchema":{},"readOnly":false})"},
        {R"({"name":"t","inputSchema":{},"title":5,"annotations":[1]})",
         R"({"name":"t","title":"","description":"","inputSchema":{},"readOnly":false})"},
    };
    for (const auto& [listed, kept] : cases)
        EXPECT_EQ(json::write_compact(*read_tool_entry(parse(listed))), kept) << listed;
    // Skipped: an entry with no inputSchema, an inputSchema that is not an object, a non-string
    // name, or an entry that is not an object. An empty name is still accepted above.
    for (const char* skipped :
         {R"({"name":"t"})", R"({"name":"t","inputSchema":[]})", R"({"name":5,"inputSchema":{}})", "[]"})
        EXPECT_FALSE(read_tool_entry(parse(skipped))) << skipped;
}

class ListingTest : public ::testing::Test {
protected:
    fs::path file(const char* name) { return m_home.home() / name; }

    Link start(std::vector<std::string> args)
    {
        // Runs the test tool as program p1 with the given options, in the temporary home.
        auto link = start_program(tool_program("p1", std::move(args)), m_home.home());
        EXPECT_TRUE(link) << to_string(link.error());
        // Gives a null link when the start failed, after the expectation above has recorded why.
        return link ? *link : nullptr;
    }

    // The params of every tools/list request the tool logged, in the order they arrived.
    std::vector<Json> listed_params(const fs::path& log)
    {
        std::vector<Json> out;
        for (const std::string& line : read_lines(log)) {
            Json m = parse(line);
            if (m.value("method", "") == "tools/list")
                out.push_back(m["params"]);
        }
        return out;
    }

    TempHome m_home;
};

TEST_F(ListingTest, ReadsEveryPageWithItsCursor)
{
    write_file(file("tools.json"),
               R"([{"name":"a","inputSchema":{}},{"name":"b","inputSchema":{}},{"name":"c","inputSchema":{}}])");
    Link one = start({"--tools-file=" + file("tools.json").string(), "--log=" + file("one.log").string()});
    auto tools = list_program_tools(*one);
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->size(), 3u);
    EXPECT_EQ((*tools)[2]["name"], "c");
    // The first request carries an empty params object, not a message without params.
    EXPECT_EQ(listed_params(file("one.log")), std::vector<Json>{Json::object()});

    // With two pages the tool hands out a and c first, then b for cursor c1, so three entries
    // means both pages were joined.
    Link paged =
        start({"--tools-file=" + file("tools.json").string(), "--pages=2", "--log=" + file("two.log").string()});
    tools = list_program_tools(*paged);
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->size(), 3u);
    EXPECT_EQ(listed_params(file("two.log")), (std::vector<Json>{Json::object(), parse(R"({"cursor":"c1"})")}));
}

TEST_F(ListingTest, FailsOnASixthPageOrAStoppedProgram)
{
    Link endless = start({"--endless-cursor", "--log=" + file("endless.log").string()});
    // Every page from this tool has a next cursor, and the listing gives up after five requests.
    EXPECT_EQ(list_program_tools(*endless).error(), ResultCode::list_failed);
    EXPECT_EQ(listed_params(file("endless.log")).size(), 5u);

    Link silent = start({});
    write_file(file("late.json"), "[]");
    // A stopped program cannot answer, so the listing fails instead of waiting.
    stop_program(*silent);
    EXPECT_EQ(list_program_tools(*silent).error(), ResultCode::list_failed);
}

TEST_F(ListingTest, ReadsTheWholeResultOfOnePage)
{
    // The program answers every page with the result as written here; a listing that went on
    // to another page would ask five times and fail.
    struct Case {
        const char* result;
        const char* kept;  // nullptr: "list_failed"
    };
    // An empty, null or non-string nextCursor ends the listing with that page. Entries that fail
    // read_tool_entry are dropped one at a time without failing the listing. A result that is not
    // an object, lacks tools, or has tools that are not an array fails the whole listing.
    const Case cases[] = {
        {R"({"tools":[{"name":"a","inputSchema":{}}],"nextCursor":""})", R"(["a"])"},
        {R"({"tools":[{"name":"a","inputSchema":{}}],"nextCursor":null})", R"(["a"])"},
        {R"({"tools":[{"name":"a","inputSchema":{}}],"nextCursor":7})", R"(["a"])"},
        {R"({"tools":[5,{"name":"b"},{"name":"c","inputSchema":{}}]})", R"(["c"])"},
        {R"({"tools":[]})", "[]"},
        {R"([{"name":"a","inputSchema":{}}])", nullptr},
        {R"({"tool":[]})", nullptr},
        {R"({"tools":{"name":"a","inputSchema":{}}})", nullptr},
        {"null", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        write_file(file("result.json"), c.result);
        Link link = start({"--list-result=" + file("result.json").string(), "--log=" + file("result.log").string()});
        auto tools = list_program_tools(*link);
        if (!c.kept) {
            EXPECT_EQ(tools.error(), ResultCode::list_failed);
        } else {
            ASSERT_TRUE(tools);
            Json names = Json::array();
            for (const Json& entry : *tools)
                names.push_back(entry["name"]);
            EXPECT_EQ(names, parse(c.kept));
        }
        // The program was asked once and is still running: the outcome came from its answer.
        EXPECT_EQ(listed_params(file("result.log")).size(), 1u);
        EXPECT_TRUE(link->alive());
        stop_program(*link);
        // Removing the log makes the next case count its requests from zero.
        fs::remove(file("result.log"));
    }
}

TEST_F(ListingTest, KeepsEntriesWithinTheByteBudget)
{
    // Each entry's compact form is sized so that entries + separators + brackets reach the cap.
    auto entry = [](const std::string& name, std::size_t bytes) {
        Json e = parse(R"({"name":"","title":"","description":"","inputSchema":{},"readOnly":false})");
        e["name"] = name;
        // The description fills the gap, so the entry's compact form is exactly bytes long; this
        // needs bytes to be at least the size of the entry with an empty description.
        e["description"] = std::string(bytes - json::write_compact(e).size(), 'd');
        return e;
    };
    const std::size_t half = (max_tool_list_bytes - 2) / 2 - 1;  // two entries fill it exactly
    Json tools = Json::array({entry("a", half), entry("b", half + 1), entry("c", half)});
    write_file(file("tools.json"), tools.dump());
    Link link = start({"--tools-file=" + file("tools.json").string()});
    auto kept = list_program_tools(*link);
    ASSERT_TRUE(kept);
    // b, one byte longer than the others, is dropped while c after it is still kept, so an entry
    // over the budget is skipped rather than ending the list.
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0]["name"], "a");
    EXPECT_EQ((*kept)[1]["name"], "c");
}

class ConnectTest : public ::testing::Test {
protected:
    // m_home is built before SetUp runs, so the data folder resolves under the temporary home.
    void SetUp() override { m_dirs = *resolve_program_dirs(); }
    void store(std::vector<Program> list) { ASSERT_TRUE(save_programs(m_dirs.data, list)); }
    std::vector<Program> stored() { return load_programs(m_dirs.data); }

    TempHome m_home;
    ProgramDirs m_dirs;
    Programs m_programs;
};

TEST_F(ConnectTest, RecordsTheOutcomeOfEachRestart)
{
    Program missing = tool_program("p2");
    missing.command = "qm-no-such-command";
    missing.tools = std::vector<Json>{parse(R"({"name":"old"})")};
    const fs::path pid_file = m_home.home() / "p1.pid";
    store({tool_program("p1", {"--pid-file=" + pid_file.string()}), missing, tool_program("p3", {"--endless-cursor"})});

    auto view = connect_program(m_programs, m_dirs, "p1");
    ASSERT_TRUE(view);
    // Ten is the number of tools the test tool lists by default.
    EXPECT_EQ((*view)["tools"].size(), 10u);
    EXPECT_TRUE((*view)["error"].is_null());
    const int first_pid = read_pid(pid_file);

    // Every connect is a restart, also of a healthy program.
    ASSERT_TRUE(connect_program(m_programs, m_dirs, "p1"));
    EXPECT_NE(read_pid(pid_file), first_pid);
    // The first process must actually end, not just be replaced.
    EXPECT_TRUE(eventually([&] { return !process_alive(first_pid); }));

    view = connect_program(m_programs, m_dirs, "p2");
    ASSERT_TRUE(view);
    // A command that does not exist is recorded as not_found, and the tools stored before are
    // kept.
    EXPECT_EQ((*view)["error"], "not_found");
    EXPECT_EQ((*view)["tools"], parse(R"([{"name":"old"}])"));

    view = connect_program(m_programs, m_dirs, "p3");
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["error"], "list_failed");
    // A failed listing leaves tools null and the slot without a link.
    EXPECT_TRUE((*view)["tools"].is_null());
    EXPECT_FALSE(get_program_slot(m_programs, "p3")->link);

    // Both outcomes are also saved to the stored list, at the positions of p2 and p3.
    EXPECT_EQ(stored()[1].error, "not_found");
    EXPECT_EQ(stored()[2].error, "list_failed");
}

TEST_F(ConnectTest, UnknownIdIsGoneAndStartsNothing)
{
    store({});
    EXPECT_EQ(connect_program(m_programs, m_dirs, "nope").error(), ResultCode::gone);
    EXPECT_EQ(desktop_program_tools(m_programs, "nope").error(), "gone");
    // No slot was created for the unknown id.
    EXPECT_TRUE(m_programs.slots.lock()->empty());
    close_program_slot(m_programs, "nope");  // no slot: nothing happens
}

TEST_F(ConnectTest, AClosedSlotIsFetchedAgain)
{
    SlotShare old = get_program_slot(m_programs, "p1");
    close_program_slot(m_programs, "p1");
    // Closing marks the slot that is still shared, so whoever holds the old share sees it closed.
    EXPECT_TRUE(old->closed);
    auto [slot, lock] = lock_open_slot(m_programs, "p1");
    // lock_open_slot hands out a fresh slot for the same id instead of the closed one.
    EXPECT_NE(slot, old);
    EXPECT_FALSE(slot->closed);
}

}  // namespace
}  // namespace qm::programs
