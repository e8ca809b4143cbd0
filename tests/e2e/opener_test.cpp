// Link clicks in the real program's pages: those that ask for a new window go to the system's
// handler (a fake xdg-open that records its argument), all others stay with the page; and the
// program ends cleanly while a worker is still waiting on a local program.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <string>

#include "config/build_settings.h"
#include "tests/e2e/support/rig.h"

using namespace qm::e2e;
using namespace std::chrono_literals;

namespace {

// The links every test of the suite clicks, added to the web application's start page.
constexpr const char* links_html =
    "<a id='blank-out' target='_blank' href='https://example.org/blank?x=1'>a</a>"
    "<a id='blank-own' target='_BLANK' href='/own?x=1#f'>b</a>"
    "<a id='own' href='/next'>c</a>"
    "<a id='shift-out' href='https://example.org/shifted'>d</a>"
    "<a id='tel' target='_blank' href='tel:+123'>e</a>"
    "<a id='prevented' target='_blank' href='https://example.org/prevented'"
    "   onclick='event.preventDefault()'>f</a>"
    "<a id='script' target='_blank' href='javascript:void(0)'>g</a>"
    "<a id='blank-file' target='_blank' href='file:///etc/hostname'>h</a>"
    "<a id='own-blank' target='_blank' href='/own-blank'>i</a>"
    "<a id='sentinel' target='_blank' href='https://example.org/sentinel'><span id='inner'>j</span></a>";

class OpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ensure_qt_app();
        s_run = new ProgramRun();
        ASSERT_TRUE(s_run->start());
    }
    static void TearDownTestSuite() { delete s_run; }

    // The main window's page with the links in it.
    static std::unique_ptr<PageDriver> page_with_links()
    {
        auto page = s_run->main_page();
        if (!page)
            return nullptr;
        auto added = page->eval(QStringLiteral("document.body.insertAdjacentHTML('beforeend', \"%1\"); true")
                                    .arg(QString::fromLatin1(links_html)));
        EXPECT_TRUE(added) << (added ? "" : added.error().toStdString());
        return page;
    }

    // A click on the element as the page would see it; init adds modifier keys or another button.
    static void click(PageDriver& page, const char* id, const char* init = "{}")
    {
        auto done = page.eval(QStringLiteral("document.getElementById('%1').dispatchEvent(new MouseEvent('click', "
                                             "Object.assign({bubbles: true, cancelable: true, button: 0, view: window},"
                                             " %2))); true")
                                  .arg(QString::fromLatin1(id), QString::fromLatin1(init)));
        ASSERT_TRUE(done) << id << ": " << done.error().toStdString();
    }

    static std::vector<std::string> opened_since(std::size_t before)
    {
        auto all = s_run->env().opened_urls();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
    }

    static inline ProgramRun* s_run = nullptr;
};

TEST_F(OpenerTest, NewWindowLinksOpenWithTheSystemHandler)
{
    auto page = page_with_links();
    ASSERT_TRUE(page);
    auto before = s_run->env().opened_urls().size();
    click(*page, "blank-out");
    click(*page, "blank-own");  // the app's own origin, resolved to an absolute URL
    click(*page, "own", "{ctrlKey: true}");  // no target, but Ctrl held
    click(*page, "shift-out", "{shiftKey: true}");
    click(*page, "tel");
    click(*page, "inner");  // on an element inside the link
    // A link without a target of its own takes the document's base target.
    ASSERT_TRUE(page->eval("document.head.insertAdjacentHTML('beforeend', \"<base target='_blank'>\"); "
                           "document.body.insertAdjacentHTML('beforeend', "
                           "\"<a id='based' href='https://example.org/based'>k</a>\"); true"));
    click(*page, "based");
    // The base target stays with the document; later tests click plain links in it.
    ASSERT_TRUE(page->eval("document.querySelector('base[target]').remove(); true"));
    ASSERT_TRUE(wait_until([&] { return opened_since(before).size() >= 7; }, 10s))
        << "opened: " << opened_since(before).size();
    auto opened = opened_since(before);
    std::sort(opened.begin(), opened.end());
    const std::string own = app_origin.toStdString();
    std::vector<std::string> expected{
        "https://example.org/blank?x=1", own + "/own?x=1#f", own + "/next",
        "https://example.org/shifted",   "tel:+123",         "https://example.org/sentinel",
        "https://example.org/based"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
    // None of them was loaded in the window.
    EXPECT_EQ(*page->eval("location.href"), QJsonValue(app_origin + "/"));
}

TEST_F(OpenerTest, OtherClicksOpenNothing)
{
    auto page = page_with_links();
    ASSERT_TRUE(page);
    auto before = s_run->env().opened_urls().size();
    click(*page, "prevented");  // the page handled it
    click(*page, "script");
    click(*page, "blank-file");
    click(*page, "script", "{ctrlKey: true}");
    click(*page, "own-blank", "{metaKey: true}");  // Meta or Alt: the engine's own behaviour
    click(*page, "own-blank", "{altKey: true}");
    click(*page, "own-blank", "{button: 1}");  // not the primary button
    // A link that does open, last: once it has arrived, anything sent before it would have too.
    click(*page, "sentinel");
    ASSERT_TRUE(wait_until([&] { return !opened_since(before).empty(); }, 10s));
    wait_until([] { return false; }, 500ms);
    EXPECT_EQ(opened_since(before), std::vector<std::string>{"https://example.org/sentinel"});
    EXPECT_EQ(*page->eval("location.href"), QJsonValue(app_origin + "/"));
}

TEST_F(OpenerTest, PlainSameOriginClickNavigatesInThePage)
{
    auto page = page_with_links();
    ASSERT_TRUE(page);
    auto before = s_run->env().opened_urls().size();
    click(*page, "own");
    auto moved = s_run->port().attach([](const QString& url) { return url == app_origin + "/next"; });
    ASSERT_TRUE(moved) << "the page did not move to /next";
    wait_until([] { return false; }, 500ms);
    EXPECT_TRUE(opened_since(before).empty());
}

// A local program that answers at once: it writes its process id to the file named by its
// first argument, then serves one tool, "echo".
constexpr const char* quick_tool_py = R"PY(import json, os, sys
open(sys.argv[1], "w").write("%d\n" % os.getpid())
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message.get("method")
    if method == "initialize":
        result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "quick", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}
    else:
        result = {"content": [{"type": "text", "text": "ok"}]}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    sys.stdout.flush()
)PY";

TEST(CleanExit, QuitWhileProgramCallsAreAnsweredEndsWithZeroAndNoChildLeft)
{
    // Page calls keep a local program busy while the page quits the program: replies arrive on
    // workers while the windows and the application object are torn down.
    ensure_qt_app();
    ProgramRun run;
    ProgramEnv& env = run.env();
    const auto pid_file = env.home() / "tool.pid";
    const auto script = env.home() / "quick_tool.py";
    qm::test::write_file(script, quick_tool_py);
    const auto data = env.home() / ".local/share" / std::string(qm::build::app_identifier);
    std::filesystem::create_directories(data);
    qm::test::write_file(
        data / "programs.json",
        R"({"programs":[{"id":"p1","name":"Quick","command":"/usr/bin/python3","args":[")" + script.string() + R"(",")"
            + pid_file.string()
            + R"("],"tools":[{"name":"echo","title":"","description":"","inputSchema":{"type":"object"},)"
              R"("readOnly":false}]}]})");
    ASSERT_TRUE(run.start());
    auto page = run.main_page();
    ASSERT_TRUE(page);

    // Eight chains of calls, each starting its next call when the last one settles.
    ASSERT_TRUE(page->eval(R"(window.__answers = []; for (let k = 0; k < 8; ++k) (function next() {
        window.quillomere.invoke('desktop_program_call', {id: 'p1', tool: 'echo', args: {}})
          .then(v => { window.__answers.push(v); next(); }, e => { window.__answers.push(e); next(); });
      })(); true)"));
    ASSERT_TRUE(wait_until([&] { return page->eval("window.__answers.length")->toInt() >= 40; }, 30s));
    // The stored tool list is the one the program lists, so no call finds it changed.
    auto failed = page->eval("JSON.stringify(window.__answers.filter(a => a.ok !== true))");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->toString(), "[]") << "debug log:\n" << qm::test::read_file(env.debug_log());
    auto lines = qm::e2e::read_lines(pid_file);
    ASSERT_EQ(lines.size(), 1u);
    int tool_pid = std::stoi(lines.front());
    ASSERT_TRUE(qm::test::process_alive(tool_pid));

    ASSERT_TRUE(page->eval("setTimeout(() => window.quillomere.invoke('desktop_quit'), 100); true"));
    EXPECT_EQ(run.program().wait_exit(20s), 0);
    EXPECT_EQ(run.program().process().exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(wait_until([&] { return !qm::test::process_alive(tool_pid); }, 5s))
        << "the program's child outlived it";
}

}  // namespace
