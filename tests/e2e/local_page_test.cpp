// The program's own embedded page, served under the local scheme from the configuration's asset
// table with its security policy (and the hashes of its scripts) as a meta element.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "tests/e2e/support/rig.h"

using namespace qm::e2e;
using namespace std::chrono_literals;

namespace {

// What the banner shows, once its scripts have filled it in: the document's language, each line's
// text (null when the line is not displayed), the button's word, and whether any markup or script
// got into the page from the boot data.
const QString shown_expression = QStringLiteral(R"JS(JSON.stringify((() => {
  const line = (id) => {
    const element = document.getElementById(id);
    return getComputedStyle(element).display === 'none' ? null : element.textContent;
  };
  return {
    lang: document.documentElement.lang, title: line('title'), who: line('who'), key: line('key'),
    stop: line('stop'), markup: document.querySelectorAll('#words *:not(p)').length, ran: window.__ran === 1,
    hook: typeof window.__qmScreenEnd,
  };
})()))JS");

// The embedded page in the harness's local window, with the boot data given (none when empty),
// once banner.js has run.
struct BannerPage {
    ProgramEnv env;
    Child harness;
    std::unique_ptr<DevToolsPort> port;
    std::unique_ptr<PageDriver> page;

    explicit BannerPage(const AppServer&, const QString& boot = {})
    {
        QProcessEnvironment environment = env.environment();
        if (!boot.isEmpty())
            environment.insert(QStringLiteral("QM_HARNESS_BOOT"), boot);
        if (!harness.start(QStringLiteral(QM_BRIDGE_HARNESS_PATH), {app_origin + "/", "--embedded"}, environment))
            return;
        port = std::make_unique<DevToolsPort>(env.devtools_port());
        page = port->attach([](const QString& url) { return url == "qm-local://localhost/index.html"; });
        if (!page)
            return;
        // banner.js imports logic.js and fills in the title: both scripts ran under the policy.
        if (!wait_until(
                [&] { return !page->eval("document.getElementById('title').textContent")->toString().isEmpty(); }, 10s))
            page.reset();
    }

    std::string shown() { return page->eval(shown_expression)->toString().toStdString(); }
};

TEST(EmbeddedPage, LoadsItsScriptsAndStyleUnderItsPolicy)
{
    ensure_qt_app();
    AppServer app(app_port);
    ASSERT_TRUE(app.ok());
    BannerPage banner(app);
    ASSERT_TRUE(banner.page);
    auto& page = banner.page;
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

    // Without boot data the banner still reads in English, with no viewer and no stop key.
    EXPECT_EQ(banner.shown(),
              R"({"lang":"en","title":"Your phone is controlling this computer","who":null,)"
              R"("key":null,"stop":"Stop","markup":0,"ran":false,"hook":"function"})");
}

TEST(EmbeddedPage, ShowsTheBootDataAsText)
{
    ensure_qt_app();
    AppServer app(app_port);
    ASSERT_TRUE(app.ok());
    // A viewer name made of markup stays text; the offer is no session description, so the page
    // makes no connection.
    {
        BannerPage spanish(app,
                           QStringLiteral(R"({"id":"sc_0123456789abcdef","sdp":"x","iceServers":[],)"
                                          R"("viewer":"<img src=x onerror=\"window.__ran = 1\">Ana","lang":"es",)"
                                          R"("stopKey":"Ctrl+Alt+Shift+S","fps":10})"));
        ASSERT_TRUE(spanish.page);
        EXPECT_EQ(spanish.shown(),
                  std::string(R"({"lang":"es","title":"Tu teléfono está controlando esta computadora",)"
                              R"("who":"<img src=x onerror=\"window.__ran = 1\">Ana","key":"O presiona )"
                              R"(Ctrl+Alt+Shift+S","stop":"Detener","markup":0,"ran":false,"hook":"function"})"));
    }
    {
        BannerPage english(app,
                           QStringLiteral(R"({"id":"sc_0123456789abcdef","sdp":"x","iceServers":[],"viewer":"",)"
                                          R"("lang":"","stopKey":null,"fps":10})"));
        ASSERT_TRUE(english.page);
        EXPECT_EQ(english.shown(),
                  R"({"lang":"en","title":"Your phone is controlling this computer","who":null,)"
                  R"("key":null,"stop":"Stop","markup":0,"ran":false,"hook":"function"})");
    }
}

}  // namespace
