// A page of the web application picks a folder (the user answers the real folder dialog under
// the test display) and reads a file there through a signed coding call, through the real
// program, bridge and dispatcher.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "tests/code/code_support.h"
#include "tests/e2e/support/rig.h"

using namespace qm::e2e;
using namespace std::chrono_literals;

namespace {

QString js(const QString& text)
{
    // A one-element JSON array is written compactly and its brackets are cut off, which leaves the
    // text as a quoted literal with its escapes, ready to splice into page script: a"b becomes
    // "a\"b".
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

QString dialog_window()
{
    // Gives the id of the visible window with exactly this title, or an empty string while none is
    // shown, so the test polls it both for the dialog to appear and for it to close.
    return tool_output("xdotool", {"search", "--onlyvisible", "--name", "^Choose a folder for Quillomere$"}).trimmed();
}

TEST(CodeFromAPage, PickAFolderInTheDialogThenReadThroughASignedCall)
{
    ensure_qt_app();
    AppServer app(app_port);
    ASSERT_TRUE(app.ok());
    ProgramEnv env;
    const std::filesystem::path project = env.home() / "project";
    std::filesystem::create_directories(project);
    qm::test::write_file(project / "a.txt", "hello\nworld\n");
    Child program;
    ASSERT_TRUE(program.start(QString::fromStdString(qm::test::program_path().string()), {}, env.environment()));
    DevToolsPort port(env.devtools_port());
    auto page = port.attach([](const QString& url) {
        return url.startsWith(app_origin + "/") && !url.startsWith(app_origin + "/menubar");
    });
    ASSERT_TRUE(page);

    // Counts "code-folders" events, so the test can check that the pick sends exactly one.
    ASSERT_TRUE(page->eval("window.__events = 0; window.quillomere.listen('code-folders', () => window.__events++)"
                           ".then(() => true)"));
    // The invoke is not awaited, because it settles only once the dialog is answered; the stored
    // promise wraps the result as {ok} and a rejection as {err}, so eval can read either later.
    ASSERT_TRUE(page->eval("window.__picked = window.quillomere.invoke('desktop_code_pick', {lang: 'en'})"
                           ".then(v => ({ok: v}), e => ({err: e})); true"));
    QString dialog;
    ASSERT_TRUE(wait_until([&] { return !(dialog = dialog_window()).isEmpty(); }, 30s)) << "no folder dialog appeared";
    ASSERT_TRUE(run_tool("xdotool", {"windowactivate", "--sync", dialog}));
    // Selects any text already there, so the typed path replaces it.
    ASSERT_TRUE(run_tool("xdotool", {"key", "--clearmodifiers", "ctrl+a"}));
    ASSERT_TRUE(run_tool("xdotool", {"type", "--delay", "20", QString::fromStdString(project.string())}));
    // Return accepts the folder; a completion popup may take the first one.
    bool answered = false;
    // Up to four Return presses, each followed by up to 3 seconds of waiting for the window to
    // close.
    for (int i = 0; i < 4 && !answered; ++i) {
        ASSERT_TRUE(run_tool("xdotool", {"key", "--clearmodifiers", "Return"}));
        answered = wait_until([&] { return dialog_window().isEmpty(); }, 3s);
    }
    ASSERT_TRUE(answered) << "the dialog did not take the folder";

    auto picked = page->eval("window.__picked", 30s);
    ASSERT_TRUE(picked) << picked.error().toStdString();
    const QJsonObject view = picked->toObject()["ok"].toObject();
    ASSERT_EQ(view["name"].toString(), "project") << QJsonDocument(picked->toObject()).toJson().toStdString();
    EXPECT_TRUE(wait_until([&] { return page->eval("window.__events").value_or(0).toInt() == 1; }, 10s));

    // The call is signed for the folder id that the pick returned, with session "s1", to read
    // a.txt.
    auto signed_call = qm::code::test_support::sign_call("cc_e2eread01", "s1", view["id"].toString().toStdString(),
                                                         "read", qm::Json{{"path", "a.txt"}});
    const QJsonValue reply = page->invoke(
        "desktop_code_call",
        QStringLiteral("{payload: %1, sig: %2}")
            .arg(js(QString::fromStdString(signed_call.payload)), js(QString::fromStdString(signed_call.sig))));
    const QJsonObject value = reply.toObject()["ok"].toObject();
    EXPECT_EQ(value["ok"].toBool(), true) << QJsonDocument(reply.toObject()).toJson().toStdString();
    // The read answer numbers each line, followed by a tab, and has no final newline.
    EXPECT_EQ(value["value"].toObject()["text"].toString(), "1\thello\n2\tworld");

    const QJsonValue stopped = page->invoke("desktop_code_stop", "{id: 'cc_e2eread01'}");
    // Stopping this call after its answer has come gives ok false.
    EXPECT_EQ(stopped.toObject()["ok"], QJsonValue(false));
    const auto lines = env.debug_lines();
    // The debug log must record both the added folder and the successful read.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "code pick: added"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "code call read: ok"), lines.end());
    // The sweep comes a little after the main page's first load.
    EXPECT_TRUE(wait_until(
        [&] {
            const auto now = env.debug_lines();
            return std::any_of(now.begin(), now.end(),
                               [](const std::string& l) { return l.starts_with("code checkpoints swept: "); });
        },
        30s));
}

}  // namespace
