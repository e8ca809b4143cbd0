// The program's own embedded page, served under the local scheme from the configuration's asset
// table with its security policy (and the hashes of its scripts) as a meta element.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "tests/e2e/support/rig.h"

using namespace qm::e2e;
using namespace std::chrono_literals;

namespace {

TEST(EmbeddedPage, LoadsItsScriptsAndStyleUnderItsPolicy)
{
    ensure_qt_app();
    AppServer app(app_port);
    ASSERT_TRUE(app.ok());
    ProgramEnv env;
    Child harness;
    ASSERT_TRUE(
        harness.start(QStringLiteral(QM_BRIDGE_HARNESS_PATH), {app_origin + "/", "--embedded"}, env.environment()));
    DevToolsPort port(env.devtools_port());
    auto page = port.attach([](const QString& url) { return url == "qm-local://localhost/index.html"; });
    ASSERT_TRUE(page);

    // banner.js imports logic.js and fills in the state text: both scripts ran under the policy.
    ASSERT_TRUE(wait_until(
        [&] { return !page->eval("document.getElementById('state').textContent")->toString().isEmpty(); }, 10s));
    auto policy = page->eval("document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content");
    ASSERT_TRUE(policy);
    QString text = policy->toString();
    EXPECT_EQ(text.count("'sha256-"), 2) << text.toStdString();
    EXPECT_TRUE(text.contains("script-src 'self' 'sha256-")) << text.toStdString();
    // The policy comes first in the head, before the style sheet and the module script.
    EXPECT_EQ(*page->eval("document.head.firstElementChild.getAttribute('http-equiv')"),
              QJsonValue("Content-Security-Policy"));
    EXPECT_EQ(*page->eval("document.styleSheets.length"), QJsonValue(1));
    // An inline script is refused by that policy.
    auto inline_ran =
        page->eval("(() => { const s = document.createElement('script'); s.textContent = "
                   "'window.__inline = 1'; document.body.appendChild(s); return window.__inline === 1; })()");
    ASSERT_TRUE(inline_ran);
    EXPECT_EQ(*inline_ran, QJsonValue(false));
}

}  // namespace
