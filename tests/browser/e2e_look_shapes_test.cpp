// The page agent's look against the reference script (tests/browser/agent_reference.js, the
// plain form that reads every element and the whole page text) on generated pages of several
// shapes in Debian's Chromium: the answers must be the same, at the top of each page and scrolled
// to its middle. The shapes are tests/browser/look_pages.py's, served by the page server.
#include <gtest/gtest.h>

#include "browser/act.h"
#include "browser/commands.h"
#include "browser/page.h"
#include "core/strict_json.h"
#include "tests/browser/chromium_rig.h"
#include "tests/browser/fake_browser.h"

using namespace qm::browser;
using namespace qm::browser::test;
using qm::Json;

namespace {

DevtoolsOutcome look_with(const OpenedTab& tab, const std::string& script)
{
    return evaluate_in_tab(*tab.connection, tab.tab, "(" + script + ")(\"look\", null, null)");
}

}  // namespace

TEST(LookShapes, AnswersEqualTheReferenceScript)
{
    ensure_core_app();
    ChromiumRig rig;
    ASSERT_TRUE(desktop_browser_look(rig.browsers, "d_shapes", true));
    auto opened = open_tab(rig.profile(), "d_shapes", rig.browsers, false);
    ASSERT_TRUE(opened) << opened.error();
    const std::string reference = qm::test::read_file(qm::test::source_dir() / "browser" / "agent_reference.js");
    const std::string current(agent_script());

    // articles: 2 MB of blocks, the text read block by block; the others go to the whole text in
    // places (a table, text beside blocks, hidden and invisible blocks, empty paragraphs, shadow
    // hosts, generated content) or have fewer than 150 items or 4000 characters; escapees has items
    // placed into view from containers far below it, found after the unseen places are all
    // taken, and marks left on the page before the first look.
    for (const char* shape : {"articles", "many", "table", "shadow", "small", "hidden_first", "short_text_many_items",
                              "shadow_host_first", "generated_content", "escapees"}) {
        SCOPED_TRACE(shape);
        const std::string go = Json::array({"go", rig.pages.url(std::string("/shape/") + shape)}).dump();
        ASSERT_EQ(desktop_browser_act(rig.browsers, "d_shapes", *read_act(*qm::json::read_json(go))),
                  Json({{"ok", true}}));
        for (const char* where : {"top", "middle"}) {
            SCOPED_TRACE(where);
            if (std::string_view(where) == "middle") {
                ASSERT_TRUE(evaluate_in_tab(*opened->connection, opened->tab,
                                            "window.scrollTo(0, document.documentElement.scrollHeight / 2)"));
            }
            auto want = look_with(*opened, reference);
            auto got = look_with(*opened, current);
            ASSERT_TRUE(want) << want.error();
            ASSERT_TRUE(got) << got.error();
            ASSERT_TRUE(want->is_object());
            EXPECT_EQ((*want)["items"], (*got)["items"]);
            EXPECT_EQ((*want)["text"], (*got)["text"]);
            EXPECT_EQ(qm::json::write_compact(*want), qm::json::write_compact(*got));
        }
    }
}
