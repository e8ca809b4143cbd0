// A page of the web application runs a signed "run" call in a picked folder through the real
// program: the command's "code-out" events reach the page before the call's answer, and "run",
// "changes" and "undo" work together in a git repository and in a plain folder.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <thread>

#include "config/build_settings.h"
#include "core/strict_json.h"
#include "tests/code/code_support.h"
#include "tests/e2e/support/rig.h"

using namespace qm::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

QString js_text(const std::string& text)
{
    return QString::fromStdString(qm::json::write_compact(qm::Json(text)));
}

class RunFromAPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        repo = run.env().home() / "repo";
        plain = run.env().home() / "plain";
        qm::code::test_support::make_repo(repo, {{"tracked.txt", "old\n"}});
        fs::create_directories(plain);
        qm::test::write_file(plain / "a.txt", "one\n");
        // The user picked both folders earlier.
        const fs::path data = run.env().home() / ".local/share" / std::string(qm::build::app_identifier);
        qm::Json folders = {{"folders",
                             {{{"id", "frepo0001"}, {"name", "repo"}, {"path", fs::canonical(repo).string()}},
                              {{"id", "fplain001"}, {"name", "plain"}, {"path", fs::canonical(plain).string()}}}}};
        fs::create_directories(data);
        qm::test::write_file(data / "code-folders.json", folders.dump(2));
        ensure_qt_app();
        ASSERT_TRUE(run.start());
        page = run.main_page();
        ASSERT_TRUE(page);
    }

    // Invokes a signed coding call; the page's view of it: the answer, and the "code-out" texts
    // of this call that had arrived when the answer came.
    // Each folder has a session of its own: a session's checkpoint belongs to one folder.
    QJsonObject call(const std::string& id, const std::string& folder, const std::string& tool,
                     const qm::Json& args = qm::Json::object())
    {
        auto signed_call = qm::code::test_support::sign_call(id, "session-" + folder, folder, tool, args);
        auto result = page->eval(QStringLiteral(R"((async () => {
            const seen = [];
            const unlisten = await window.quillomere.listen('code-out', e => {
                if (e.payload.id === %1) seen.push(e.payload.text);
            });
            const answer = await window.quillomere.invoke('desktop_code_call', {payload: %2, sig: %3});
            const before = seen.slice();
            await unlisten();
            return {answer, before};
        })())")
                                     .arg(js_text(id), js_text(signed_call.payload), js_text(signed_call.sig)),
                                 60s);
        EXPECT_TRUE(result) << (result ? "" : result.error().toStdString());
        return result ? result->toObject() : QJsonObject();
    }
    QJsonObject value(const std::string& id, const std::string& folder, const std::string& tool)
    {
        QJsonObject answer = call(id, folder, tool)["answer"].toObject();
        EXPECT_TRUE(answer["ok"].toBool()) << QJsonDocument(answer).toJson().toStdString();
        return answer["value"].toObject();
    }

    ProgramRun run;
    fs::path repo, plain;
    std::unique_ptr<PageDriver> page;
};

TEST_F(RunFromAPage, OutputEventsArriveBeforeTheAnswer)
{
    QJsonObject seen = call("cc_e2erun0001", "frepo0001", "run", {{"command", "echo first; sleep 0.3; echo second"}});
    QJsonObject answer = seen["answer"].toObject();
    EXPECT_EQ(answer["ok"].toBool(), true);
    EXPECT_EQ(answer["value"].toObject()["exitCode"].toInt(), 0);
    EXPECT_EQ(answer["value"].toObject()["output"].toString(), "first\nsecond\n");
    QString streamed;
    for (const auto& piece : seen["before"].toArray())
        streamed += piece.toString();
    EXPECT_EQ(streamed, "first\nsecond\n");
    EXPECT_GE(seen["before"].toArray().size(), 2);
}

TEST_F(RunFromAPage, RunChangesUndoInARepositoryAndAPlainFolder)
{
    QJsonObject ran = call("cc_e2erun0002", "frepo0001", "run",
                           {{"command", "echo new > tracked.txt; echo made > added.txt"}})["answer"]
                          .toObject();
    EXPECT_EQ(ran["value"].toObject()["exitCode"].toInt(), 0);
    QJsonArray files = value("cc_e2erun0003", "frepo0001", "changes")["files"].toArray();
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].toObject()["path"].toString(), "added.txt");
    EXPECT_EQ(files[0].toObject()["status"].toString(), "added");
    EXPECT_EQ(files[1].toObject()["status"].toString(), "modified");
    EXPECT_EQ(value("cc_e2erun0004", "frepo0001", "undo")["files"].toInt(), 2);

    EXPECT_EQ(qm::test::read_file(repo / "tracked.txt"), "old\n");
    EXPECT_FALSE(fs::exists(repo / "added.txt"));

    // A plain folder keeps copies only of what "write" and "edit" change.
    call("cc_e2erun0005", "fplain001", "run", {{"command", "echo two > a.txt"}});
    EXPECT_EQ(value("cc_e2erun0006", "fplain001", "changes")["files"].toArray().size(), 0);
    EXPECT_EQ(value("cc_e2erun0007", "fplain001", "undo")["files"].toInt(), 0);
    EXPECT_EQ(qm::test::read_file(plain / "a.txt"), "two\n");
}

// While a session's command runs and keeps writing, the page's undo and end of that session
// answer "busy" and change nothing; changes answers; after the command, undo puts all back.
TEST_F(RunFromAPage, UndoAndEndOfASessionWaitForItsRunningCommand)
{
    const std::string command = "echo new > tracked.txt; touch started; i=0; while [ ! -e release ]; "
                                "do i=$((i + 1)); echo $i > out$((i % 40)).txt; sleep 0.01; done";
    auto run_call = qm::code::test_support::sign_call("cc_e2ebusy001", "session-frepo0001", "frepo0001", "run",
                                                      {{"command", command}, {"ms", 600000}});
    auto started = page->eval(QStringLiteral(R"((() => {
        window.runningCall = window.quillomere.invoke('desktop_code_call', {payload: %1, sig: %2});
        return true;
    })())")
                                  .arg(js_text(run_call.payload), js_text(run_call.sig)));
    ASSERT_TRUE(started) << started.error().toStdString();
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !fs::exists(repo / "started") && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(repo / "started"));

    for (const char* tool : {"undo", "end"}) {
        QJsonObject answer = call(std::string("cc_e2ebusy") + tool, "frepo0001", tool)["answer"].toObject();
        EXPECT_EQ(answer["code"].toString(), "coding_command_failed") << tool;
        EXPECT_EQ(answer["detail"].toString(), "busy") << tool;
    }
    EXPECT_FALSE(value("cc_e2ebusychg", "frepo0001", "changes")["files"].toArray().isEmpty());
    EXPECT_EQ(qm::test::read_file(repo / "tracked.txt"), "new\n");

    qm::test::write_file(repo / "release", "");
    auto ran = page->eval(QStringLiteral("window.runningCall"), 60s);
    ASSERT_TRUE(ran) << ran.error().toStdString();
    EXPECT_TRUE(ran->toObject()["ok"].toBool());
    EXPECT_GT(value("cc_e2ebusyund", "frepo0001", "undo")["files"].toInt(), 2);
    EXPECT_EQ(qm::test::read_file(repo / "tracked.txt"), "old\n");
    EXPECT_FALSE(fs::exists(repo / "out1.txt"));
}

}  // namespace
