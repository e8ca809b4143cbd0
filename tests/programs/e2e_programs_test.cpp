// A page of the web application adds a local program (the user presses the consent dialog's
// button under the test display), lists it, calls its tool and removes it, through the real
// program, bridge and dispatcher.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <set>

#include "tests/e2e/support/rig.h"
#include "tests/programs/tool_support.h"

using namespace qm::e2e;
using namespace std::chrono_literals;

namespace {

// The ids of the visible windows titled exactly "Quillomere".
std::set<QString> quillomere_windows()
{
    QProcess search;
    search.start("xdotool", {"search", "--onlyvisible", "--name", "^Quillomere$"});
    search.waitForFinished(5000);
    std::set<QString> ids;
    for (const QByteArray& line : search.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty())
            ids.insert(QString::fromUtf8(line.trimmed()));
    }
    return ids;
}

// QJsonDocument holds only an array or an object, so the value is wrapped in a one-element array
// and the brackets are cut off. This leaves a JavaScript literal for any value, strings included.
QString js(const QJsonValue& value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

TEST(ProgramsFromAPage, AddWithConsentListCallAndRemove)
{
    ensure_qt_app();
    AppServer app(app_port);
    ASSERT_TRUE(app.ok());
    ProgramEnv env;
    Child program;
    ASSERT_TRUE(program.start(QString::fromStdString(qm::test::program_path().string()), {}, env.environment()));
    DevToolsPort port(env.devtools_port());
    // Picks the app's own page and not its menubar page, which has the same origin.
    auto page = port.attach([](const QString& url) {
        return url.startsWith(app_origin + "/") && !url.startsWith(app_origin + "/menubar");
    });
    ASSERT_TRUE(page);

    // The add waits for the user's answer: start it, then answer the dialog.
    const std::set<QString> before = quillomere_windows();
    const QJsonObject draft{{"name", "Echo tool"},
                            {"command", QString::fromStdString(qm::programs::test::tool_path())},
                            {"args", QJsonArray{}}};
    // The add does not return until the dialog is answered, so its promise is kept in
    // window.__added and eval returns true at once. Mapping both outcomes to {ok} or {err} shows a
    // rejection as data rather than as a failed eval.
    auto started = page->eval(QStringLiteral("window.__added = window.quillomere.invoke('desktop_program_add', "
                                             "{draft: %1, lang: 'en'}).then(v => ({ok: v}), e => ({err: e})); true")
                                  .arg(js(draft)));
    ASSERT_TRUE(started) << started.error().toStdString();
    QString dialog;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const QString& id : quillomere_windows()) {
                if (!before.count(id))
                    dialog = id;
            }
            return !dialog.isEmpty();
        },
        20s))
        << "no consent dialog appeared";
    // The dialog is brought to the front first, so that Return goes to it and presses its default
    // button.
    ASSERT_TRUE(run_tool("xdotool", {"windowactivate", "--sync", dialog}));
    ASSERT_TRUE(run_tool("xdotool", {"key", "--clearmodifiers", "Return"}));

    // Evaluating the stored promise waits for its outcome, which arrives once the dialog's answer
    // has let the add finish.
    auto added = page->eval("window.__added", 60s);
    ASSERT_TRUE(added) << added.error().toStdString();
    const QJsonObject view = added->toObject()["ok"].toObject();
    ASSERT_FALSE(view.isEmpty()) << QJsonDocument(added->toObject()).toJson().toStdString();
    EXPECT_EQ(view["name"].toString(), "Echo tool");
    EXPECT_TRUE(view["error"].isNull());
    // The added view should carry no error and the tools the test tool lists, which shows that the
    // program was started and asked for its tools.
    EXPECT_EQ(view["tools"].toArray().size(), 10);
    const QString id = view["id"].toString();

    QJsonObject listing = page->invoke("desktop_programs").toObject()["ok"].toObject();
    ASSERT_EQ(listing["programs"].toArray().size(), 1);
    EXPECT_EQ(listing["programs"].toArray()[0].toObject()["id"].toString(), id);

    QJsonObject reply =
        page->invoke("desktop_program_call", QStringLiteral("{id: %1, tool: 'echo', args: {x: 1}}").arg(js(id)))
            .toObject()["ok"]
            .toObject();
    EXPECT_EQ(reply["ok"].toBool(), true);
    EXPECT_EQ(reply["result"].toObject()["content"].toArray()[0].toObject()["text"].toString(), R"({"x":1})");

    // Removing answers with a null ok. A later call on the same id reports "gone" inside a
    // successful reply.
    EXPECT_EQ(page->invoke("desktop_program_remove", QStringLiteral("{id: %1}").arg(js(id))),
              QJsonValue(QJsonObject{{"ok", QJsonValue::Null}}));
    EXPECT_EQ(page->invoke("desktop_program_call", QStringLiteral("{id: %1, tool: 'echo', args: null}").arg(js(id))),
              QJsonValue(QJsonObject{{"ok", QJsonObject{{"ok", false}, {"error", "gone"}}}}));

    // Each stage leaves its own line in the debug log, so the log confirms the dialog answer and
    // each step went through.
    const auto lines = env.debug_lines();
    for (const char* expected :
         {"program dialog: add", "program added: ok", "program call: ok", "program removed", "program call: gone"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

}  // namespace
