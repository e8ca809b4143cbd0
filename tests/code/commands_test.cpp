/*
 * Drives the desktop coding commands against a scripted desktop: picking, listing and forgetting
 * folders, the stored folder file and folder names, and the path a signed call takes from the
 * signature check through the intake checks to the tools. Each test gets a temporary home with a
 * project folder holding a.txt, a debug log whose lines it counts, and a fresh Code state.
 * Commands that wait on the main thread run on a worker while the test thread runs posted work,
 * and calls are built with sign_call so they pass the signature check unless a test alters them.
 */
#include "code/commands.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "code/calls.h"
#include "code/check/checkpoints.h"
#include "code/folders.h"
#include "config/build_settings.h"
#include "core/signed_payload.h"
#include "tests/code/code_support.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;
using test_support::sign_call;
using test_support::sign_json;

class CodeCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The data folder is the app identifier under the temporary data home; checkpoints and the
        // folder file are kept there.
        m_data = m_home.data_home() / std::string(build::app_identifier);
        m_project = m_home.home() / "project";
        fs::create_directories(m_project);
        qm::test::write_file(m_project / "a.txt", "hello\n");
    }

    // Runs a command that waits for the main thread while the test plays the main thread.
    CommandResult on_worker(std::function<CommandResult()> body)
    {
        // The body runs on its own thread while this loop runs posted main-thread work every 5 ms;
        // without the pumping, a command that waits on the main thread would never finish.
        auto done = std::async(std::launch::async, std::move(body));
        while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            m_app.run_posted();
        return done.get();
    }
    Json pick(std::optional<std::string> answer, std::optional<std::string> lang = "en")
    {
        // The scripted dialog answers with the queued value; nullopt plays a cancelled dialog.
        m_app.folder_answers.push_back(std::move(answer));
        auto result = on_worker([&] { return desktop_code_pick(m_app, m_code, lang); });
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : Json();
    }
    Json call(const test_support::SignedCall& signed_call)
    {
        auto result = desktop_code_call(m_app, m_code, signed_call.payload, signed_call.sig);
        EXPECT_TRUE(result);
        return result ? *result : Json();
    }
    std::string reply_code(const Json& reply)
    {
        // A reply without "code" counts as "ok"; a detail is appended after a slash, as in
        // "coding_command_failed/busy".
        std::string out = reply.value("code", "ok");
        if (reply.contains("detail"))
            out += "/" + reply["detail"].get<std::string>();
        return out;
    }
    std::vector<std::string> log() { return qm::test::read_lines(m_log.path() / "debug.log"); }
    int events(std::string_view name)
    {
        int n = 0;
        for (const auto& event : m_app.events())
            n += event.name == name;
        return n;
    }

    qm::test::TempHome m_home;
    qm::test::TempDir m_log;
    // Declared after m_log, whose path it uses, because members are built in declaration order; it
    // points the desktop's debug log at the file that log() reads.
    qm::test::ScopedEnv m_debug{"QM_DESKTOP_DEBUG", (m_log.path() / "debug.log").string()};
    fs::path m_data;
    fs::path m_project;
    ScriptedDesktop m_app;
    Code m_code;
};

TEST_F(CodeCommands, PickListAndForget)
{
    EXPECT_EQ(pick(std::nullopt), Json(nullptr));
    Json view = pick(m_project.string());
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view["name"], "project");
    EXPECT_EQ(view["git"], false);
    // One event comes from the add; the cancelled pick sent none.
    EXPECT_EQ(events("code-folders"), 1);
    // The same folder through a link is found, not added.
    fs::create_directory_symlink(m_project, m_home.home() / "alias");
    EXPECT_EQ(pick((m_home.home() / "alias").string(), "es"), view);
    EXPECT_EQ(events("code-folders"), 1);
    // Three dialogs were shown: the cancelled one, the English add and the Spanish pick through
    // the link.
    ASSERT_EQ(m_app.folder_dialogs.size(), 3u);
    EXPECT_EQ(m_app.folder_dialogs[1].title, "Choose a folder for Quillomere");
    EXPECT_EQ(m_app.folder_dialogs[2].title, "Elige una carpeta para Quillomere");

    Json listed = *desktop_code_folders(m_code);
    EXPECT_EQ(listed, Json::array({view}));
    std::string id = view["id"];

    // Forgetting stops the folder's calls and deletes its checkpoints.
    CallGuard running = register_code_call(m_code, "cc_forget0001", id);
    ASSERT_TRUE(ensure_checkpoint(
        CheckpointTarget{m_data / "code-checkpoints", "s1", Folder{id, "project", m_project.string()}}));
    // A malformed id and a well-formed but unknown id both answer false and send no folder event.
    EXPECT_EQ(*desktop_code_forget(m_app, m_code, "bad id"), false);
    EXPECT_EQ(*desktop_code_forget(m_app, m_code, "fzzzzzzzz"), false);
    EXPECT_EQ(events("code-folders"), 1);
    // The forget of a known folder goes through on_worker, the fixture's path for commands that
    // wait on the main thread.
    EXPECT_EQ(*on_worker([&] { return desktop_code_forget(m_app, m_code, id); }), true);
    EXPECT_TRUE(running.stopped());
    EXPECT_FALSE(fs::exists(m_data / "code-checkpoints/s1"));
    EXPECT_EQ(events("code-folders"), 2);
    EXPECT_EQ(*desktop_code_folders(m_code), Json::array());
    auto lines = log();
    // Each of the four outcomes (cancel, add, known folder and removal) is logged exactly once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "code pick: cancelled"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "code pick: added"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "code pick: known"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "code forget: removed"), 1);
}

TEST_F(CodeCommands, PickRefusals)
{
    auto refused = [&](std::optional<std::string> answer) {
        m_app.folder_answers.push_back(std::move(answer));
        auto result = on_worker([&] { return desktop_code_pick(m_app, m_code, std::nullopt); });
        return result ? std::string("resolved") : result.error();
    };
    EXPECT_EQ(refused((m_project / "a.txt").string()), "not_a_dir");
    EXPECT_EQ(refused((m_project / "gone").string()), "not_found");
    // Refusals in turn: a file, a missing path, the root, and a folder inside the app's own data
    // folder.
    EXPECT_EQ(refused("/"), "too_broad");
    fs::create_directories(m_data / "inside");
    EXPECT_EQ(refused((m_data / "inside").string()), "own");

    std::vector<Folder> many;
    for (int i = 0; i < 50; ++i) {
        fs::path path = m_home.home() / ("p" + std::to_string(i));
        fs::create_directories(path);
        // Ids run from faaaaaa10 to faaaaaa59, all nine characters long because 10 + i stays two
        // digits.
        many.push_back(Folder{"faaaaaa" + std::to_string(10 + i), "p", path.string()});
    }
    ASSERT_TRUE(save_folders(m_data, many));
    // With 50 stored folders a new one is refused as too_many, but picking one that is already
    // stored still resolves.
    EXPECT_EQ(refused(m_project.string()), "too_many");
    EXPECT_EQ(refused((m_home.home() / "p7").string()), "resolved");

    // A second pick while a dialog is open is "busy".
    auto held = m_code.pick_lock.try_enter();
    EXPECT_EQ(desktop_code_pick(m_app, m_code, std::nullopt).error(), "busy");
}

TEST_F(CodeCommands, FolderFileAndNames)
{
    qm::test::write_file(m_data / "code-folders.json", R"({"folders":[{"id":"fabcdefgh","name":"n"}]})");
    // An entry without a path is dropped, leaving the list empty; next, the entry whose id lacks
    // the expected shape is dropped while an extra field is tolerated; text that is not JSON also
    // loads as empty.
    EXPECT_TRUE(load_folders(m_data).empty());
    qm::test::write_file(
        m_data / "code-folders.json",
        R"({"folders":[{"id":"x1","name":"n","path":"/p"},{"id":"fabcdefgh","name":"n","path":"/q","extra":1}]})");
    ASSERT_EQ(load_folders(m_data).size(), 1u);
    qm::test::write_file(m_data / "code-folders.json", "not json");
    EXPECT_TRUE(load_folders(m_data).empty());

    // Saved with two-space indentation and the backslash escaped; an empty list still writes the
    // folders key.
    ASSERT_TRUE(save_folders(m_data, {Folder{"fabcdefgh", "n", "/a\\b"}}));
    EXPECT_EQ(qm::test::read_file(m_data / "code-folders.json"),
              "{\n  \"folders\": [\n    {\n      \"id\": \"fabcdefgh\",\n      \"name\": \"n\",\n      \"path\": "
              "\"/a\\\\b\"\n    }\n  ]\n}");
    ASSERT_TRUE(save_folders(m_data, {}));
    EXPECT_EQ(qm::test::read_file(m_data / "code-folders.json"), "{\n  \"folders\": []\n}");

    fs::path odd = m_home.home() / ("\ttab\xc2\x85" + std::string(100, 'x'));
    fs::create_directories(odd);
    auto added = add_folder(m_data, odd);
    ASSERT_TRUE(added);
    // The leading tab is dropped, the two bytes after "tab" become one space, and the name is cut
    // to 80 characters: 4 plus 76 x.
    EXPECT_EQ(added->folder.name, "tab " + std::string(76, 'x'));
    fs::create_directories(m_home.home() / " \x01 ");
    // A name left with no printable text falls back to "Folder".
    EXPECT_EQ(add_folder(m_data, m_home.home() / " \x01 ")->folder.name, "Folder");
    EXPECT_EQ(folder_dialog_title("es"), "Elige una carpeta para Quillomere");
    // Language codes are matched as given, so uppercase EN has no title.
    EXPECT_EQ(folder_dialog_title("EN"), std::nullopt);
}

TEST_F(CodeCommands, IntakeRefusalsInOrder)
{
    std::string folder = pick(m_project.string())["id"];
    Json args = {{"path", "a.txt"}};
    EXPECT_EQ(reply_code(call(sign_call("cc_read00001", "s1", folder, "read", args))), "ok");

    auto good = sign_call("cc_replay0001", "s1", folder, "read", args);
    EXPECT_EQ(reply_code(call(good)), "ok");
    // The same signed payload sent twice: the second is refused, so a payload id is single use.
    EXPECT_EQ(reply_code(call(good)), "coding_app_refused");  // replayed

    auto forged = sign_call("cc_forged0001", "s1", folder, "read", args);
    forged.sig = sign_call("cc_other00001", "s1", folder, "read", args).sig;
    // A valid signature taken from a different payload gives the bare refusal with no detail.
    EXPECT_EQ(json::write_compact(call(forged)), R"({"ok":false,"code":"coding_app_refused"})");

    // An exp one millisecond in the past makes a correctly signed call expire.
    Json expired = {
        {"id", "cc_expired001"}, {"exp", read_clock_ms() - 1}, {"session", "s1"}, {"folder", folder}, {"tool", "read"}};
    EXPECT_EQ(reply_code(call(sign_json(json::write_compact(expired)))), "coding_app_refused");

    struct Case {
        std::string id, session, folder, tool;
        std::string expected;
    };
    // Shape checks answer bad_call for an id that is too short, a session of 65 characters or one
    // holding a slash, an uppercase folder id and a tool name with a capital; a well-formed
    // unknown folder and a path leaving the folder get their own codes.
    const Case cases[] = {
        {"cc_short", "s1", folder, "read", "coding_command_failed/bad_call"},
        {"cc_session01", std::string(65, 's'), folder, "read", "coding_command_failed/bad_call"},
        {"cc_session02", "a/b", folder, "read", "coding_command_failed/bad_call"},
        {"cc_folder001", "s1", "F12345678", "read", "coding_command_failed/bad_call"},
        {"cc_tool00001", "s1", folder, "Run", "coding_command_failed/bad_call"},
        {"cc_unknown01", "s1", "fzzzzzzzz", "read", "coding_folder_unknown"},
        {"cc_outside01", "s1", folder, "read", "coding_path_outside/outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Json a = c.id == "cc_outside01" ? Json{{"path", "../x"}} : args;
        EXPECT_EQ(reply_code(call(sign_call(c.id, c.session, c.folder, c.tool, a))), c.expected);
    }
    // A malformed call id still uses up its payload id.
    auto malformed = sign_call("cc_short", "s1", folder, "read", args);
    EXPECT_EQ(reply_code(call(malformed)), "coding_app_refused");

    // "args" that is not an object reads as {}: git still answers, read lacks its path.
    EXPECT_EQ(reply_code(call(sign_call("cc_argsarr01", "s1", folder, "git", Json::array()))), "ok");
    EXPECT_EQ(reply_code(call(sign_call("cc_argsarr02", "s1", folder, "read", "text"))),
              "coding_command_failed/bad_args");

    auto lines = log();
    EXPECT_EQ(lines.front(), "code pick: added");
    // Four refusals are counted: the replay, the forgery, the expired call and the repeated
    // malformed one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "code call refused: not signed by the server"), 4);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "code call ?: coding_command_failed"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "code call read: ok"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "code call read: coding_path_outside"), 1);
    // Every finished or refused call has left the running registry.
    EXPECT_TRUE(m_code.calls.lock()->running.empty());
}

TEST_F(CodeCommands, StopsBeforeAndAfterACall)
{
    std::string folder = pick(m_project.string())["id"];
    // Stopping an id not seen yet answers false but is kept, so the call that later arrives with
    // that id ends as coding_stopped.
    EXPECT_EQ(*desktop_code_stop(m_code, "cc_stopped01"), false);
    EXPECT_EQ(reply_code(call(sign_call("cc_stopped01", "s1", folder, "read", {{"path", "a.txt"}}))), "coding_stopped");
    EXPECT_EQ(reply_code(call(sign_call("cc_stopped02", "s1", folder, "read", {{"path", "a.txt"}}))), "ok");
    EXPECT_EQ(*desktop_code_stop(m_code, "cc_stopped02"), false);  // ended already: remembered, no effect
    EXPECT_EQ(*desktop_code_stop(m_code, "nope"), false);
}

TEST_F(CodeCommands, WriteEditChangesUndoEndThroughCalls)
{
    std::string folder = pick(m_project.string())["id"];
    int n = 0;
    auto tool = [&](std::string_view name, Json args = Json::object()) {
        return call(sign_call("cc_flow" + std::to_string(10000 + n++), "s9", folder, name, args));
    };
    Json start = tool("start");
    // The first start for session s9 boots it and the second does not; undo reverts the one edited
    // file, and after end the session is unknown.
    EXPECT_EQ(start["value"]["booted"], true);
    EXPECT_EQ(tool("start")["value"]["booted"], false);
    EXPECT_EQ(tool("edit", {{"path", "a.txt"}, {"oldText", "hello"}, {"newText", "bye"}})["value"]["added"], 1);
    EXPECT_EQ(tool("changes")["value"]["files"][0]["status"], "modified");
    EXPECT_EQ(tool("undo")["value"]["files"], 1);
    EXPECT_EQ(qm::test::read_file(m_project / "a.txt"), "hello\n");
    EXPECT_EQ(tool("end")["value"], Json::object());
    EXPECT_EQ(reply_code(tool("changes")), "coding_session_unknown");
    // The project is not a git repository, so git reports no repo, no remote and a null branch.
    EXPECT_EQ(json::write_compact(tool("git")["value"]), R"({"repo":false,"remote":false,"branch":null})");
}

// While a session's command runs and keeps writing, its undo and end answer "busy" and change
// nothing; changes answers; once the command has ended, undo puts the folder back.
TEST_F(CodeCommands, UndoAndEndWaitForTheSessionsRunningCommand)
{
    // tracked.txt is committed with "old" before the folder is picked.
    test_support::make_repo(m_project, {{"tracked.txt", "old\n"}});
    std::string folder = pick(m_project.string())["id"];
    int n = 0;
    auto tool = [&](std::string_view session, std::string_view name, Json args = Json::object()) {
        return call(sign_call("cc_busy" + std::to_string(10000 + n++), session, folder, name, args));
    };
    // The loop writes out0.txt to out39.txt in turn (i mod 40) about every 10 ms until the release
    // file appears, so the folder keeps changing while the test probes it.
    const std::string command =
        "echo new > tracked.txt; touch started; i=0; "
        "while [ ! -e release ]; do i=$((i + 1)); echo $i > out$((i % 40)).txt; sleep 0.01; done";
    auto running = std::async(std::launch::async, [&] {
        // The 600000 ms limit keeps the time limit out of the way; this call blocks until the
        // command ends.
        return call(sign_call("cc_busyrun0001", "s1", folder, "run", {{"command", command}, {"ms", 600000}}));
    });
    // The command has made its first change and keeps writing until it is released.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !fs::exists(m_project / "started") && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(m_project / "started"));

    EXPECT_EQ(reply_code(tool("s1", "undo")), "coding_command_failed/busy");
    EXPECT_EQ(reply_code(tool("s1", "end")), "coding_command_failed/busy");
    EXPECT_EQ(reply_code(tool("s1", "run", {{"command", "true"}})), "coding_command_failed/busy");
    EXPECT_EQ(reply_code(tool("s1", "changes")), "ok");
    // Session s2 never started anything, and its end answers ok while s1 is still running.
    EXPECT_EQ(reply_code(tool("s2", "end")), "ok");  // another session is not held back
    EXPECT_EQ(qm::test::read_file(m_project / "tracked.txt"), "new\n");
    // The s1 checkpoint exists while the command runs, so undo has a recorded state to return to.
    EXPECT_TRUE(fs::exists(m_data / "code-checkpoints/s1/manifest.json"));

    qm::test::write_file(m_project / "release", "");
    EXPECT_EQ(reply_code(running.get()), "ok");
    EXPECT_EQ(reply_code(tool("s1", "undo")), "ok");
    EXPECT_EQ(qm::test::read_file(m_project / "tracked.txt"), "old\n");
    // out1.txt, written on the loop's first pass (i = 1), was not there when the checkpoint was
    // taken and is removed by the undo.
    EXPECT_FALSE(fs::exists(m_project / "out1.txt"));
    EXPECT_EQ(reply_code(tool("s1", "end")), "ok");
}

TEST_F(CodeCommands, WithoutADataFolderEvenUnsignedCallsAreRejectedSilently)
{
    qm::test::ScopedEnv no_home("HOME", std::nullopt);
    qm::test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    // With HOME and XDG_DATA_HOME unset no data folder resolves, so even this unsigned text fails
    // with "unknown path", and nothing is logged.
    auto result = desktop_code_call(m_app, m_code, "x", "y");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unknown path");
    EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace qm::code
