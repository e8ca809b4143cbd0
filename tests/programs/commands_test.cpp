// The program commands as pages reach them: through the dispatcher, with consent dialogs answered
// by the scripted desktop.
#include "programs/commands.h"

#include <gtest/gtest.h>

#include "core/task_pool.h"
#include "shell/dispatcher.h"
#include "shell/managed_states.h"
#include "tests/programs/tool_support.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm::programs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::read_file;
using qm::test::ScopedEnv;
using qm::test::TempHome;
using qm::test::write_file;
using test::eventually;
using test::parse;
using test::process_alive;
using test::read_lines;
using test::read_pid;
using test::tool_program;

// Runs program commands the way pages do: invoked on the main window of a scripted desktop, routed
// to a real dispatcher, with consent dialogs answered from message_answers.
class ProgramCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Built in SetUp so that the app, states and pool it refers to already exist.
        m_dispatcher = std::make_unique<Dispatcher>(m_app, m_states, m_pool);
        m_app.set_command_dispatcher([this](Call& call) { return m_dispatcher->dispatch_command(call); });
        WindowOptions main;
        main.label = "main";
        // invoke addresses the window labelled "main", so it must be created before any test runs.
        ASSERT_TRUE(m_app.create_window(main));
    }

    // Invokes a command from the main window and answers dialogs until it settles.
    ReplyOutcome invoke(const std::string& command, Json args)
    {
        return settle(m_app.invoke("main", command, std::move(args)));
    }
    // Runs posted work until the call settles, for up to 30 seconds, because dialogs and replies
    // are delivered through run_posted. The final wait then reads the outcome.
    ReplyOutcome settle(const ScriptedDesktop::CallResult& call)
    {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!call.settled() && std::chrono::steady_clock::now() < end) {
            m_app.run_posted();
            std::this_thread::sleep_for(1ms);
        }
        return call.wait(1ms);
    }
    Json resolved(const std::string& command, Json args)
    {
        ReplyOutcome outcome = invoke(command, std::move(args));
        EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::resolved_json) << outcome.value.dump();
        return outcome.value;
    }
    // Returns a string rejection as it is and anything else as dumped JSON, so tests can compare
    // either.
    std::string rejected(const std::string& command, Json args)
    {
        ReplyOutcome outcome = invoke(command, std::move(args));
        EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::rejected) << outcome.value.dump();
        return outcome.value.is_string() ? outcome.value.get<std::string>() : outcome.value.dump();
    }

    // Both draft and lang are required arguments; the missing-lang case below shows the rejection.
    Json add_args(Json draft, std::string lang = "en")
    {
        Json args = Json::object();
        args["draft"] = std::move(draft);
        args["lang"] = std::move(lang);
        return args;
    }
    Json tool_draft(const std::string& name, std::vector<std::string> args = {})
    {
        Json draft = Json::object();
        draft["name"] = name;
        draft["command"] = test::tool_path();
        draft["args"] = args;
        return draft;
    }
    fs::path data_file() { return test::data_dir() / "programs.json"; }
    std::vector<std::string> log() { return read_lines(m_home.home() / "debug.log"); }
    // Stores n tool programs p0 to p(n-1), replacing any existing list.
    void store(std::size_t n)
    {
        std::vector<Program> list;
        for (std::size_t i = 0; i < n; ++i)
            list.push_back(tool_program("p" + std::to_string(i)));
        ASSERT_TRUE(save_programs(test::data_dir(), list));
    }

    // m_home comes first because m_log uses its path. m_dispatcher is declared last, so it is
    // destroyed before the objects it refers to.
    TempHome m_home;
    ScopedEnv m_log{"QM_DESKTOP_DEBUG", (m_home.home() / "debug.log").string()};
    ScriptedDesktop m_app;
    ManagedStates m_states;
    TaskPool m_pool;
    std::unique_ptr<Dispatcher> m_dispatcher;
};

TEST_F(ProgramCommandsTest, AddAfterConsentStartsTheProgramAndListsItsTools)
{
    // One yes answer for the single consent dialog.
    m_app.message_answers = {true};
    // The name is trimmed and its inner spaces collapsed, so "  My   Tool " becomes "My Tool".
    Json draft = tool_draft("  My   Tool ");
    draft["env"] = parse(R"({"API_KEY":"supersecret","DEBUG":"1"})");
    Json view = resolved("desktop_program_add", add_args(draft));
    EXPECT_EQ(view["name"], "My Tool");
    EXPECT_EQ(view["env"], parse(R"(["API_KEY","DEBUG"])"));
    EXPECT_EQ(view["tools"].size(), 10u);
    EXPECT_TRUE(view["error"].is_null());
    EXPECT_EQ(log(), (std::vector<std::string>{"program dialog: add", "program added: ok"}));

    const std::string& shown = m_app.message_dialogs.at(0).text;
    // The dialog shows only the length of each environment value: "supersecret" is 11 characters.
    EXPECT_NE(shown.find("API_KEY = hidden, 11 characters"), std::string::npos);
    EXPECT_EQ(shown.find("supersecret"), std::string::npos);

    // The secret is stored for the program, user-only, and goes nowhere else.
    EXPECT_NE(read_file(data_file()).find("supersecret"), std::string::npos);
    // The data file holds the secret, so group and other users must have no access to it.
    EXPECT_EQ(fs::status(data_file()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    Json listing = resolved("desktop_programs", Json::object());
    EXPECT_EQ(listing["programs"], Json::array({view}));
    // Listings and the log expose only the environment variable names.
    EXPECT_EQ(listing.dump().find("supersecret"), std::string::npos);
    EXPECT_EQ(read_file(m_home.home() / "debug.log").find("supersecret"), std::string::npos);

    Json call = Json::object();
    call["id"] = view["id"];
    call["tool"] = "echo";
    call["args"] = parse(R"({"x":1})");
    EXPECT_EQ(resolved("desktop_program_call", call)["result"]["content"][0]["text"], R"({"x":1})");
}

TEST_F(ProgramCommandsTest, AddIsRefusedInTheOrderOfItsChecks)
{
    m_app.message_answers = {false};
    // A bad name is refused before any dialog, and a declined dialog writes no file.
    EXPECT_EQ(rejected("desktop_program_add", add_args(tool_draft(" "))), "bad_name");
    EXPECT_EQ(rejected("desktop_program_add", add_args(tool_draft("ok"))), "declined");
    EXPECT_FALSE(fs::exists(data_file()));
    // Type and missing-key errors come from the dispatcher's argument parsing, so no dialog opens;
    // only the "ok" draft reached one.
    EXPECT_EQ(rejected("desktop_program_add", add_args("text")),
              "invalid args `draft` for command `desktop_program_add`: invalid type: string, expected struct Draft");
    Json no_lang = Json::object();
    no_lang["draft"] = tool_draft("ok");
    EXPECT_EQ(
        rejected("desktop_program_add", no_lang),
        "invalid args `lang` for command `desktop_program_add`: command desktop_program_add missing required key lang");
    EXPECT_EQ(m_app.message_dialogs.size(), 1u);

    store(20);
    // With 20 programs stored, the list is full and the refusal comes before a dialog.
    EXPECT_EQ(rejected("desktop_program_add", add_args(tool_draft("one more"))), "too_many");
    EXPECT_EQ(m_app.message_dialogs.size(), 1u);

    store(19);
    m_app.message_answers = {true};
    Json missing = Json::object();
    missing["name"] = "missing";
    missing["command"] = "qm-no-such-command";
    // A program whose command cannot be found is still added, as the twentieth, with its error
    // shown.
    Json view = resolved("desktop_program_add", add_args(missing));
    EXPECT_EQ(view["error"], "not_found");
    EXPECT_EQ(log().back(), "program added: not started");
    EXPECT_EQ(load_programs(test::data_dir()).size(), 20u);
}

TEST_F(ProgramCommandsTest, WhileADialogIsOpenTheListServesAndAnotherAddIsBusy)
{
    auto pending = m_app.invoke("main", "desktop_program_add", add_args(tool_draft("first")));
    // The gate is held while the consent dialog is open.
    ASSERT_TRUE(eventually([&] { return m_states.programs.consent_gate.is_held(); }));
    EXPECT_TRUE(desktop_programs(m_states.programs));
    // Listing still works, while a second add is refused at once with busy rather than waiting.
    EXPECT_EQ(desktop_program_add(m_app, m_states.programs, Draft{"second", "x", {}, {}}, "en").error(), "busy");
    m_app.message_answers = {true};
    EXPECT_EQ(settle(pending).value["name"], "first");
    EXPECT_EQ(m_app.message_dialogs.size(), 1u);
}

TEST_F(ProgramCommandsTest, AListThatFilledUpWhileTheDialogWasOpenRefusesTheAdd)
{
    auto pending = m_app.invoke("main", "desktop_program_add", add_args(tool_draft("late")));
    ASSERT_TRUE(eventually([&] { return m_states.programs.consent_gate.is_held(); }));
    // The list fills while consent is pending. The count is checked again after the answer, so the
    // add is refused and the file stays byte for byte the same.
    store(20);
    const std::string before = read_file(data_file());
    m_app.message_answers = {true};
    ReplyOutcome outcome = settle(pending);
    EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::rejected);
    EXPECT_EQ(outcome.value, "too_many");
    EXPECT_EQ(read_file(data_file()), before);
}

TEST_F(ProgramCommandsTest, AnUnreadableListIsKeptAsideBeforeAnAddReplacesIt)
{
    fs::create_directories(test::data_dir());
    // The command must be a string, so this list cannot be read. The add keeps an exact copy aside
    // before writing a list holding only the new program.
    write_file(data_file(), R"({"programs":[{"id":"p1","name":"hand edited","command":5}]})");
    m_app.message_answers = {true};
    resolved("desktop_program_add", add_args(tool_draft("new")));
    EXPECT_EQ(load_programs(test::data_dir()).size(), 1u);
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(test::data_dir())) {
        if (entry.path().filename().string().starts_with("programs.json.unreadable-"))
            copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), R"({"programs":[{"id":"p1","name":"hand edited","command":5}]})");
}

TEST_F(ProgramCommandsTest, ImportBringsInNamedEntriesOnce)
{
    Json servers = parse(R"({"mcpServers":{}})");
    servers["mcpServers"]["one"]["command"] = test::tool_path();
    servers["mcpServers"]["two"]["command"] = test::tool_path();
    // The test tool with this argument cannot list its tools, so the import keeps it with
    // list_failed.
    servers["mcpServers"]["two"]["args"] = parse(R"(["--endless-cursor"])");
    write_file(m_home.home() / ".cursor" / "mcp.json", servers.dump());

    Json listing = resolved("desktop_programs", Json::object());
    EXPECT_EQ(listing["found"].size(), 2u);

    auto import_args = [](Json names) {
        Json args = Json::object();
        args["from"] = "Cursor";
        args["names"] = std::move(names);
        args["lang"] = "es";
        return args;
    };
    // Unknown names give none_found, and so does a request of 21 names.
    EXPECT_EQ(rejected("desktop_program_import", import_args(parse(R"(["three"])"))), "none_found");
    EXPECT_EQ(rejected("desktop_program_import", import_args(Json(std::vector<std::string>(21, "one")))), "none_found");
    m_app.message_answers = {true};
    // Repeated names are brought in once, so three names make two programs. The Spanish language
    // gives the dialog its Spanish OK label.
    Json views = resolved("desktop_program_import", import_args(parse(R"(["two","one","one"])")));
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0]["name"], "one");
    EXPECT_TRUE(views[0]["error"].is_null());
    EXPECT_EQ(views[1]["error"], "list_failed");
    EXPECT_EQ(log().back(), "programs brought in: 2");
    EXPECT_EQ(m_app.message_dialogs.at(0).ok_label, "Agregar");

    // Brought in, the entries are no longer offered; bringing one in again makes a second program.
    EXPECT_EQ(resolved("desktop_programs", Json::object())["found"], Json::array());
    // 19 stored plus two more would pass the limit of 20.
    store(19);
    EXPECT_EQ(rejected("desktop_program_import", import_args(parse(R"(["one","two"])"))), "too_many");
}

TEST_F(ProgramCommandsTest, RemoveStopsTheProgramAndForgetsIt)
{
    const fs::path pid_file = m_home.home() / "tool.pid";
    m_app.message_answers = {true};
    Json view = resolved("desktop_program_add", add_args(tool_draft("t", {"--pid-file=" + pid_file.string()})));
    const int pid = read_pid(pid_file);
    ASSERT_TRUE(process_alive(pid));

    Json id = Json::object();
    id["id"] = view["id"];
    // Removal stops the process and empties the stored list.
    EXPECT_TRUE(resolved("desktop_program_remove", id).is_null());
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    EXPECT_EQ(log().back(), "program removed");
    EXPECT_TRUE(load_programs(test::data_dir()).empty());

    const auto written = fs::last_write_time(data_file());
    // Removing again gives "gone" without rewriting the file, so its modification time is
    // unchanged.
    EXPECT_EQ(rejected("desktop_program_remove", id), "gone");
    EXPECT_EQ(fs::last_write_time(data_file()), written);

    Json call = Json::object();
    call["id"] = view["id"];
    call["tool"] = "echo";
    call["args"] = nullptr;
    // A call to a removed program resolves with ok:false, while the tools command rejects.
    EXPECT_EQ(resolved("desktop_program_call", call), parse(R"({"ok":false,"error":"gone"})"));
    EXPECT_EQ(rejected("desktop_program_tools", id), "gone");
}

TEST_F(ProgramCommandsTest, WithoutAHomeEveryCommandIsRejectedWithTheFolderFailure)
{
    // With neither variable set, no data folder can be found, so every command, calls included, is
    // rejected with the folder error.
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    Json id = Json::object();
    id["id"] = "p1";
    EXPECT_EQ(rejected("desktop_programs", Json::object()), "unknown path");
    EXPECT_EQ(rejected("desktop_program_remove", id), "unknown path");
    EXPECT_EQ(rejected("desktop_program_tools", id), "unknown path");
    EXPECT_EQ(rejected("desktop_program_add", add_args(tool_draft("t"))), "unknown path");
    id["tool"] = "t";
    id["args"] = nullptr;
    EXPECT_EQ(rejected("desktop_program_call", id), "unknown path");
}

}  // namespace
}  // namespace qm::programs
