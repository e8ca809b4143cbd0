// The tools "run", "list" and "search" through the tool dispatcher: their arguments, their
// replies and their failures, and "run" with "changes" and "undo" in a repository and a plain
// folder.
#include <gtest/gtest.h>

#include "code/tools.h"
#include "core/strict_json.h"
#include "tests/code/code_support.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary home with a "project" folder in it. Tools run through
// run_code_tool against that folder, with one stop flag and one list of streamed output kept
// across the calls a test makes.
class RunListSearch : public ::testing::Test {
protected:
    // The members are set up before this body runs, in the order they are declared, so home, data
    // and project already exist as paths here.
    RunListSearch()
    {
        fs::create_directories(project);
        // fs::canonical needs the folder to exist, which is why it is created first; the Folder
        // carries the resolved path.
        folder = Folder{"fabcdefgh", "project", fs::canonical(project).string()};
    }
    // Each call uses session "s1", the default shell and the fixture's stop flag, and the sink
    // appends every streamed piece to pieces, so a test can check both the reply and what was
    // streamed.
    CodeResult<Json> tool(std::string_view name, const Json& args = Json::object())
    {
        OutputSink sink = [this](std::string_view piece) { pieces.emplace_back(piece); };
        return run_code_tool(data, folder, "s1", name, args, default_shell(), stop, sink);
    }
    // Turns a failure into "code" or "code/detail", for example "coding_command_failed/bad_args",
    // and a success into "ok", so one EXPECT_EQ checks both the code and its detail.
    std::string failure_of(std::string_view name, const Json& args)
    {
        auto result = tool(name, args);
        if (result)
            return "ok";
        std::string text = to_string(result.error().code);
        if (result.error().detail)
            text += std::string("/") + to_string(*result.error().detail);
        return text;
    }
    // EXPECT_TRUE records a failed call without stopping the test, and the default Json that comes
    // back makes the checks that follow fail as well.
    Json value(std::string_view name, const Json& args = Json::object())
    {
        auto result = tool(name, args);
        EXPECT_TRUE(result) << name;
        return result ? *result : Json();
    }

    // Declared first because data and project are built from it.
    qm::test::TempHome home;
    fs::path data = home.data_home() / "qm-data";
    fs::path project = home.home() / "project";
    Folder folder;
    // Shared with every tool call: once a test stores true, each later call in that test sees it.
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> pieces;
};

TEST_F(RunListSearch, RunRepliesAndStreams)
{
    // stdout and stderr go to one output, in the order they were written, and the command's own
    // exit code is returned rather than treated as a failure.
    Json result = value("run", {{"command", "echo one; echo two >&2; exit 4"}});
    EXPECT_EQ(result["exitCode"], 4);
    EXPECT_EQ(result["output"], "one\ntwo\n");
    EXPECT_TRUE(result["ms"].is_number_unsigned());
    // In this run the sink got the whole output as a single piece.
    EXPECT_EQ(json::write_compact(Json(pieces)), R"(["one\ntwo\n"])");
    // Checks the key order of the reply, not only its values.
    EXPECT_EQ(std::string(result.begin().key()), "exitCode");

    // A command of only whitespace, a command that is not a string, and a negative ms are all
    // refused as bad_args.
    EXPECT_EQ(failure_of("run", {{"command", " \t\n"}}), "coding_command_failed/bad_args");
    EXPECT_EQ(failure_of("run", {{"command", 3}}), "coding_command_failed/bad_args");
    EXPECT_EQ(failure_of("run", {{"command", "true"}, {"ms", -5}}), "coding_command_failed/bad_args");
    // With ms set to 0, "sleep 10" ends as coding_command_long instead of running on.
    EXPECT_EQ(failure_of("run", {{"command", "sleep 10"}, {"ms", 0}}), "coding_command_long");
    stop->store(true);
    // With stop already set, run refuses, and the missing file shows that the command never
    // started.
    EXPECT_EQ(failure_of("run", {{"command", "touch should-not-exist"}}), "coding_stopped");
    EXPECT_FALSE(fs::exists(project / "should-not-exist"));
}

TEST_F(RunListSearch, ListAndSearchArgumentsAndRefusals)
{
    qm::test::write_file(project / "a.txt", "find me\n");
    qm::test::write_file(project / "sub/b.txt", "find me too\n");
    // Lists recursively by default, marks folders with a trailing '/', and joins the lines without
    // a final newline.
    EXPECT_EQ(value("list"), "a.txt\nsub/\nsub/b.txt");
    // The path is trimmed, and depth 1 keeps only the top level.
    EXPECT_EQ(value("list", {{"path", " . "}, {"depth", 1}}), "a.txt\nsub/");
    EXPECT_EQ(value("list", {{"path", "sub/b.txt"}}), "sub/b.txt");
    // Search lines read path:line:text, with the path relative to the project even when the search
    // starts in "sub".
    EXPECT_EQ(value("search", {{"pattern", "find"}, {"path", "sub"}}), "sub/b.txt:1:find me too");
    EXPECT_EQ(value("search", {{"pattern", "find"}, {"glob", "*.txt,!sub/**"}}), "a.txt:1:find me");
    EXPECT_EQ(value("search", {{"pattern", "me$"}, {"path", "a.txt"}}), "a.txt:1:find me");

    EXPECT_EQ(failure_of("list", {{"path", "missing"}}), "coding_command_failed/not_found");
    // A path outside the project and a path inside .git are both coding_path_outside, with the
    // details "outside" and "git" telling them apart.
    EXPECT_EQ(failure_of("list", {{"path", "../x"}}), "coding_path_outside/outside");
    EXPECT_EQ(failure_of("list", {{"depth", "2"}}), "coding_command_failed/bad_args");
    EXPECT_EQ(failure_of("search", {{"pattern", ""}}), "coding_command_failed/bad_args");
    // The pattern is checked before the path.
    EXPECT_EQ(failure_of("search", {{"pattern", ""}, {"path", "../x"}}), "coding_command_failed/bad_args");
    // Eleven two-way brace groups, 2^11 = 2048 combinations, are refused as bad_args.
    EXPECT_EQ(
        failure_of("search", {{"pattern", "x"}, {"glob", "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}"}}),
        "coding_command_failed/bad_args");
    EXPECT_EQ(failure_of("search", {{"pattern", "x"}, {"path", ".git"}}), "coding_path_outside/git");
}

TEST_F(RunListSearch, RunThenChangesThenUndoInARepository)
{
    // The repository starts with tracked.txt holding "old".
    test_support::make_repo(project, {{"tracked.txt", "old\n"}});
    Json ran = value("run", {{"command", "echo new > tracked.txt; echo made > added.txt"}});
    EXPECT_EQ(ran["exitCode"], 0);
    Json changes = value("changes");
    // Files come sorted by path with line counts: the new file adds 1 line, and the changed file
    // removes 1 line and adds 1.
    EXPECT_EQ(json::write_compact(changes["files"]),
              R"([{"path":"added.txt","status":"added","added":1,"removed":0},)"
              R"({"path":"tracked.txt","status":"modified","added":1,"removed":1}])");
    // Undo counts 2 files: it restores tracked.txt and removes added.txt.
    EXPECT_EQ(value("undo")["files"], 2);
    EXPECT_EQ(qm::test::read_file(project / "tracked.txt"), "old\n");
    EXPECT_FALSE(fs::exists(project / "added.txt"));
}

TEST_F(RunListSearch, RunThenChangesThenUndoInAPlainFolder)
{
    // Without git the checkpoint holds copies that only "write" and "edit" take: what a command
    // changes is not seen, while a file written afterwards is.
    qm::test::write_file(project / "a.txt", "one\n");
    // The command's change to a.txt goes unseen, so changes stays empty and undo later leaves
    // a.txt at "two".
    EXPECT_EQ(value("run", {{"command", "echo two > a.txt"}})["exitCode"], 0);
    EXPECT_EQ(json::write_compact(value("changes")), R"({"files":[],"diff":""})");
    value("write", {{"path", "b.txt"}, {"content", "new\n"}});
    EXPECT_EQ(value("changes")["files"][0]["path"], "b.txt");
    // Only b.txt, taken by "write", is undone.
    EXPECT_EQ(value("undo")["files"], 1);
    EXPECT_FALSE(fs::exists(project / "b.txt"));
    EXPECT_EQ(qm::test::read_file(project / "a.txt"), "two\n");
}

}  // namespace
}  // namespace qm::code
