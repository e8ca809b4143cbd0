// The main-thread check of the Qt desktop: a task that touches a window from its worker ends the
// program at once (the test build checks threads), instead of crashing the framework later.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "tests/e2e/support/rig.h"

using namespace qm::e2e;
using namespace std::chrono_literals;

namespace {

TEST(MainThreadCheck, AWindowCallFromAWorkerEndsTheProgram)
{
    ensure_qt_app();
    AppServer app(app_port);
    ASSERT_TRUE(app.ok());
    ProgramEnv env;
    Child harness;
    ASSERT_TRUE(harness.start(QStringLiteral(QM_BRIDGE_HARNESS_PATH), {app_origin + QStringLiteral("/page")},
                              env.environment()));
    DevToolsPort port(env.devtools_port());
    auto page = port.attach([](const QString& url) { return url.startsWith(app_origin); });
    ASSERT_TRUE(page) << "no page of the app origin";
    // Granted and known: the harness would answer null, were the call not stopped.
    const QJsonObject answer = page->invoke("test_window_from_worker").toObject();
    EXPECT_FALSE(answer.contains("ok")) << QJsonDocument(answer).toJson().toStdString();
    ASSERT_TRUE(harness.wait_exit(60s)) << "the harness went on running";
    EXPECT_EQ(harness.process().exitStatus(), QProcess::CrashExit);
}

}  // namespace
