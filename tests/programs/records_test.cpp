/*
 * Exercises the stored program list end to end in a temporary folder: load_programs and
 * load_program_list read programs.json, save_programs writes it back, and keep_unreadable_copy
 * sets a bad file aside. The tests pin the exact pretty-printed text, the file and folder
 * permissions, which malformed inputs empty the whole list and mark it unreadable, and how deeply
 * a stored tool may nest. parse_draft is checked on its own against JSON values, and
 * resolve_program_dirs against the environment that TempHome sets up.
 */
#include "programs/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "core/strict_json.h"
#include "programs/link.h"
#include "tests/programs/tool_support.h"
#include "tests/support/test_support.h"

namespace qm::programs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::read_file;
using qm::test::TempDir;
using qm::test::write_file;
using test::parse;

TEST(ProgramList, MissingFileReadsEmptyAndFirstSaveCreatesFolderAndFile)
{
    TempDir dir;
    // Two levels that do not exist yet, so the save has to create every missing folder on the way.
    const fs::path data = dir.path() / "a" / "b";
    // A missing file is not an error: it reads as an empty list.
    EXPECT_TRUE(load_programs(data).empty());
    ASSERT_TRUE(save_programs(data, {}));
    const std::string text = read_file(data / "programs.json");
    EXPECT_EQ(text, "{\n  \"programs\": []\n}");
    // Twenty bytes, because the text above has no line feed after the closing brace.
    EXPECT_EQ(text.size(), 20u);
    // No programs.json.tmp is left behind once programs.json is in place.
    EXPECT_FALSE(fs::exists(data / "programs.json.tmp"));
}

TEST(ProgramList, FileAndFolderAreTheUsersAlone)
{
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    // The folder and the leftover temporary file start wide open (0777), so the checks below show
    // the save narrowing them rather than inheriting a default.
    fs::permissions(data, fs::perms::all);
    write_file(data / "programs.json.tmp", "left over");
    fs::permissions(data / "programs.json.tmp", fs::perms::all);
    ASSERT_TRUE(save_programs(data, {}));
    struct stat st {};
    ASSERT_EQ(::stat((data / "programs.json").c_str(), &st), 0);
    // Only the owner may read and write the file, and the folder keeps no group or other bits at
    // all.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(ProgramList, ReadsDefaultsAndWritesAllSevenKeysInOrder)
{
    TempDir dir;
    // Records come in two shapes: an object with named keys, where unknown keys such as unknown
    // and extra are ignored, and a seven-element array in the order id, name, command, args, env,
    // tools, error.
    write_file(
        dir.path() / "programs.json",
        R"({"extra":1,"programs":[{"name":"N","id":"p1","command":"c","unknown":true,"env":{"b":"2","A":"1","_c":"3"}},)"
        R"(["p2","M","d",["x"],{},[],"not_found"]]})");
    auto list = load_programs(dir.path());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "p1");
    // Keys absent from the object record take defaults: empty args, and tools and error with no
    // value.
    EXPECT_TRUE(list[0].args.empty());
    EXPECT_FALSE(list[0].tools.has_value());
    EXPECT_FALSE(list[0].error.has_value());
    // The view lists only the env names, sorted bytewise (A, _c, b), and none of their values.
    EXPECT_EQ(make_program_view(list[0]).dump(),
              R"({"id":"p1","name":"N","command":"c","args":[],"env":["A","_c","b"],"tools":null,"error":null})");
    ASSERT_TRUE(list[1].tools.has_value());
    // An empty tools array stays distinct from absent tools, and the file below writes them as []
    // and null.
    EXPECT_TRUE(list[1].tools->empty());
    EXPECT_EQ(list[1].error, "not_found");

    ASSERT_TRUE(save_programs(dir.path(), list));
    // Written back with two-space indent, each record's seven keys in a fixed order, and env
    // sorted with its values.
    EXPECT_EQ(
        read_file(dir.path() / "programs.json"),
        "{\n  \"programs\": [\n    {\n      \"id\": \"p1\",\n      \"name\": \"N\",\n      \"command\": \"c\",\n"
        "      \"args\": [],\n      \"env\": {\n        \"A\": \"1\",\n        \"_c\": \"3\",\n        \"b\": \"2\"\n"
        "      },\n      \"tools\": null,\n      \"error\": null\n    },\n    {\n      \"id\": \"p2\",\n"
        "      \"name\": \"M\",\n      \"command\": \"d\",\n      \"args\": [\n        \"x\"\n      ],\n"
        "      \"env\": {},\n      \"tools\": [],\n      \"error\": \"not_found\"\n    }\n  ]\n}");
}

TEST(ProgramList, ToolEntriesKeepTheirMemberOrderThroughAFile)
{
    TempDir dir;
    // z comes before a, and y before b inside, so this order is not sorted, and the round trip
    // shows that tool JSON keeps its insertion order.
    Program p{"p1", "N", "c",
              {},   {},  std::vector<Json>{parse(R"({"name":"t","inputSchema":{"z":1,"a":{"y":2,"b":3}}})")},
              {}};
    ASSERT_TRUE(save_programs(dir.path(), {p}));
    auto back = load_programs(dir.path());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(json::write_compact((*back[0].tools)[0]), R"({"name":"t","inputSchema":{"z":1,"a":{"y":2,"b":3}}})");
}

TEST(ProgramList, TheDeepestToolAProgramCanSendIsReadBackFromTheFile)
{
    // A reply nested exactly as deep as a program's line may be, its tool schema carrying the
    // nesting: {"jsonrpc","id","result":{"tools":[{"name","inputSchema":{"a":{"a":...{}}}}]}}.
    auto reply_with_schema_depth = [](std::size_t depth) {
        std::string schema = "{}";
        for (std::size_t i = 1; i < depth; ++i)
            schema = R"({"a":)" + schema + "}";
        return R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"t","inputSchema":)" + schema + "}]}}";
    };
    // The reply wraps the schema in four levels (the root, result, the tools array and the tool),
    // so a schema of max_program_json_depth - 4 levels puts the whole reply exactly at the limit,
    // and one level more is refused.
    const std::size_t deepest = max_program_json_depth - 4;
    const json::ReadOptions link_reading{.max_depth = max_program_json_depth};
    ASSERT_FALSE(json::read_json(reply_with_schema_depth(deepest + 1), link_reading));
    auto reply = json::read_json(reply_with_schema_depth(deepest), link_reading);
    ASSERT_TRUE(reply);
    const Json tool = (*reply)["result"]["tools"][0];

    // In the file the tool sits one level deeper than in the reply, under the root, programs, the
    // record and its tools array, and it must still load without the file counting as unreadable.
    TempDir dir;
    Program p{"p1", "N", "c", {}, {}, std::vector<Json>{tool}, {}};
    ASSERT_TRUE(save_programs(dir.path(), {p}));
    auto back = load_program_list(dir.path());
    EXPECT_FALSE(back.unreadable);
    ASSERT_EQ(back.programs.size(), 1u);
    EXPECT_EQ((*back.programs[0].tools)[0], tool);
}

TEST(ProgramList, OneBadRecordOrBadFileEmptiesTheWholeList)
{
    // Each text fails in its own way: a wrong field type in any one record, a missing command, a
    // record field given twice, programs given twice, an eight-element array record, programs set
    // to null, text after the value, bytes before the opening brace, a top-level array, and text
    // that is not JSON.
    const char* cases[] = {
        R"({"programs":[{"id":"p1","name":"ok","command":"c"},{"id":"p2","name":5,"command":"c"}]})",
        R"({"programs":[{"id":"p1","name":"n","command":"c","args":"x"}]})",
        R"({"programs":[{"id":"p1","name":"n","command":"c","env":{"A":1}}]})",
        R"({"programs":[{"id":"p1","name":"n"}]})",
        R"({"programs":[{"id":"p1","name":"n","command":"c","id":"p2"}]})",
        R"({"programs":[],"programs":[]})",
        R"({"programs":[["p1","n","c",[],{},null,null,"eighth"]]})",
        R"({"programs":null})",
        R"({"programs":[]} trailing)",
        "\xEF\xBB\xBF{\"programs\":[]}",
        R"([1,2])",
        "not json",
    };
    for (const char* text : cases) {
        TempDir dir;
        write_file(dir.path() / "programs.json", text);
        auto loaded = load_program_list(dir.path());
        EXPECT_TRUE(loaded.programs.empty()) << text;
        EXPECT_TRUE(loaded.unreadable) << text;
    }
    // An object without programs is an empty list but not unreadable, unlike programs set to null
    // above.
    TempDir dir;
    write_file(dir.path() / "programs.json", "{}");
    auto empty_object = load_program_list(dir.path());
    EXPECT_TRUE(empty_object.programs.empty());
    EXPECT_FALSE(empty_object.unreadable);
}

TEST(ProgramList, SomethingOtherThanAFileInItsPlaceReadsAsUnreadableAtOnce)
{
    TempDir dir;
    // A folder stands where the file should be.
    fs::create_directories(dir.path() / "programs.json");
    auto folder = load_program_list(dir.path());
    EXPECT_TRUE(folder.programs.empty());
    EXPECT_TRUE(folder.unreadable);

    // A named pipe nobody writes to: reading must not wait for a writer.
    TempDir other;
    const fs::path pipe = other.path() / "programs.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The load runs on another thread, so a read that blocks on the pipe can be timed out instead
    // of hanging the test.
    auto pending = std::async(std::launch::async, [&] { return load_program_list(other.path()); });
    const bool done = pending.wait_for(5s) == std::future_status::ready;
    if (!done)
        ::close(::open(pipe.c_str(), O_WRONLY));  // lets the waiting reader go, so the test ends
    ASSERT_TRUE(done);
    auto fifo = pending.get();
    EXPECT_TRUE(fifo.programs.empty());
    EXPECT_TRUE(fifo.unreadable);
}

TEST(ProgramList, NamesRepeatedOutsideTheRecordFieldsKeepTheirLastValue)
{
    TempDir dir;
    // Repeats of other, x, the env key and a tool member keep the last value, whereas a repeated
    // record field such as id, or a repeated programs in the cases above, makes the file
    // unreadable.
    write_file(dir.path() / "programs.json",
               R"({"other":1,"other":2,"programs":[{"id":"p1","name":"n","command":"c","x":1,"x":2,)"
               R"("env":{"KEY":"old","KEY":"new"},"tools":[{"name":"t","name":"u"}]}]})");
    auto loaded = load_program_list(dir.path());
    EXPECT_FALSE(loaded.unreadable);
    ASSERT_EQ(loaded.programs.size(), 1u);
    EXPECT_EQ(loaded.programs[0].env.at("KEY"), "new");
    EXPECT_EQ(json::write_compact((*loaded.programs[0].tools)[0]), R"({"name":"u"})");
}

TEST(ProgramList, UnreadableFileIsCopiedAsideUserOnly)
{
    TempDir dir;
    write_file(dir.path() / "programs.json", "{broken");
    // The copy holds the bad bytes unchanged and can be read and written by its owner only.
    auto copy = keep_unreadable_copy(dir.path());
    ASSERT_TRUE(copy);
    EXPECT_EQ(read_file(*copy), "{broken");
    EXPECT_EQ(fs::status(*copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // A second call gives a new path, so an earlier copy is not overwritten.
    auto second = keep_unreadable_copy(dir.path());
    ASSERT_TRUE(second);
    EXPECT_NE(*copy, *second);
}

TEST(Draft, ReadsObjectsAndArraysAndNamesTheStructInComplaints)
{
    // An object draft ignores unknown keys and defaults args; an array draft is the name and
    // command, optionally followed by args and env.
    auto from_object = parse_draft(parse(R"({"command":"npx","name":"N","other":1})"));
    ASSERT_TRUE(from_object);
    EXPECT_EQ(from_object->name, "N");
    EXPECT_TRUE(from_object->args.empty());
    auto from_array = parse_draft(parse(R"(["N","npx"])"));
    ASSERT_TRUE(from_array);
    EXPECT_EQ(from_array->command, "npx");
    auto full = parse_draft(parse(R"(["N","npx",["-y"],{"B":"1","A":"2"}])"));
    ASSERT_TRUE(full);
    // env is a sorted map, so A comes first although B was written first.
    EXPECT_EQ(full->env.begin()->first, "A");

    // Stored records name the wrong types as a data model does.
    const std::pair<const char*, const char*> complaints[] = {
        {R"("text")", "invalid type: string, expected struct Draft"},
        {R"(1.5)", "invalid type: floating point, expected struct Draft"},
        {R"({"name":"N","command":"c","args":{}})", "invalid type: map, expected a sequence for args"},
        {R"({"name":"N","command":"c","env":[]})", "invalid type: sequence, expected a map for env"},
    };
    for (const auto& [text, complaint] : complaints)
        EXPECT_EQ(parse_draft(parse(text)).error(), complaint) << text;
    // Rejected: too few or too many array elements, a command that is missing or null, args or env
    // values that are not strings, and null args, which do not count as absent.
    for (const char* bad :
         {R"(["N"])", R"(["N","c",[],{},1])", R"({"name":"N"})", R"({"name":"N","command":null})",
          R"({"name":"N","command":"c","args":[1]})", R"({"name":"N","command":"c","env":{"A":null}})",
          R"({"name":"N","command":"c","args":null})"})
        EXPECT_FALSE(parse_draft(parse(bad))) << bad;
}

TEST(ProgramDirs, DataFolderIsTheApplicationsAndHomeIsTheProfile)
{
    // TempHome supplies the home folder, and data must match the application data folder the
    // platform helper resolves.
    qm::test::TempHome home;
    auto dirs = resolve_program_dirs();
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->data, test::data_dir());
    EXPECT_EQ(dirs->home, home.home());
    // With both HOME and XDG_DATA_HOME unset, resolving fails with the text unknown path.
    qm::test::ScopedEnv no_home("HOME", std::nullopt);
    qm::test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(resolve_program_dirs().error(), "unknown path");
}

}  // namespace
}  // namespace qm::programs
