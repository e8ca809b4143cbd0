// Browser control against Debian's Chromium: looks, every act, dialogs, private fields, the
// four-tab limit, the tab list across a restart of the program, a browser closed by hand.
#include <gtest/gtest.h>

#include "browser/act.h"
#include "browser/commands.h"
#include "browser/page.h"
#include "browser/start.h"
#include "core/strict_json.h"
#include "tests/browser/chromium_rig.h"
#include "tests/browser/fake_browser.h"

using namespace qm::browser;
using namespace qm::browser::test;
using namespace std::chrono_literals;
using qm::Json;

namespace {

Act make_act(const std::string& json)
{
    auto act = read_act(*qm::json::read_json(json));
    EXPECT_TRUE(act) << json;
    if (act)
        return *act;
    Act nothing;  // waits 0 ms, so a mistaken act changes nothing on the page
    nothing.kind = ActKind::wait;
    return nothing;
}

Json look(ChromiumRig& rig, const std::string& session, bool fresh = false)
{
    auto result = desktop_browser_look(rig.browsers, session, fresh);
    EXPECT_TRUE(result) << session << ": " << result.error();
    return result ? *result : Json::object();
}

Json act(ChromiumRig& rig, const std::string& session, const std::string& json)
{
    auto reply = desktop_browser_act(rig.browsers, session, make_act(json));
    EXPECT_TRUE(reply) << json;
    return reply ? *reply : Json::object();
}

const Json ok = Json{{"ok", true}};

// The number of the first item whose label is `text`.
int item(const Json& page, const std::string& text)
{
    for (const Json& entry : page["items"]) {
        if (entry["text"] == text)
            return entry["i"].get<int>();
    }
    ADD_FAILURE() << "no item labelled " << text;
    return -1;
}

const Json& item_of(const Json& page, int i)
{
    return page["items"][static_cast<std::size_t>(i)];
}

bool has_text(const Json& page, const std::string& text)
{
    return page["text"].get<std::string>().find(text) != std::string::npos;
}

// Closes a tab the way the user would, from outside, and waits until the browser no longer lists it.
void close_by_hand(DevtoolsConnection& hand, const std::string& target)
{
    ASSERT_TRUE(call_devtools(hand, "Target.closeTarget", Json{{"targetId", target}}));
    ASSERT_TRUE(qm::test::eventually([&] {
        auto ids = list_target_ids(hand);
        return ids && std::find(ids->begin(), ids->end(), target) == ids->end();
    }));
}

}  // namespace

TEST(Chromium, LookAndEveryAct)
{
    ensure_core_app();
    ChromiumRig rig;
    Json blank = look(rig, "d_main", true);
    EXPECT_EQ(blank["url"], "about:blank");
    EXPECT_TRUE(blank["items"].empty());
    EXPECT_EQ(load_tab_entries(rig.profile()).count("d_main"), 1u);

    EXPECT_EQ(act(rig, "d_main", R"(["go",")" + rig.pages.url("/form.html") + R"("])"), ok);
    Json page = look(rig, "d_main");
    EXPECT_EQ(page["title"], "Form page");
    EXPECT_TRUE(has_text(page, "Order form"));
    // Numbered from 0, seen ones first; hidden inputs are not listed.
    ASSERT_GE(page["items"].size(), 10u);
    for (std::size_t i = 0; i < page["items"].size(); ++i)
        EXPECT_EQ(page["items"][i]["i"], i);
    const int name = item(page, "Your name");
    const int password = item(page, "Password");
    const int card = item(page, "Card");
    EXPECT_EQ(item_of(page, name)["type"], "text");
    EXPECT_EQ(item_of(page, password)["private"], true);
    EXPECT_EQ(item_of(page, password)["value"], "");
    EXPECT_EQ(item_of(page, card)["private"], true);
    EXPECT_EQ(item_of(page, card)["value"], "");
    EXPECT_EQ(item_of(page, item(page, "Spinner"))["private"], false);
    EXPECT_EQ(item_of(page, item(page, "Agree"))["checked"], true);
    EXPECT_EQ(item_of(page, item(page, "Bottom"))["seen"], false);

    // click
    EXPECT_EQ(act(rig, "d_main", R"({"kind":"click","i":)" + std::to_string(item(page, "More")) + "}"), ok);
    EXPECT_TRUE(has_text(look(rig, "d_main"), "clicks: 1"));
    // type, with Enter submitting the form
    page = look(rig, "d_main");
    EXPECT_EQ(act(rig, "d_main", R"(["type",)" + std::to_string(item(page, "Your name")) + R"(,"Ada \"L\" 😀",true])"),
              ok);
    page = look(rig, "d_main");
    EXPECT_TRUE(has_text(page, "sent: Ada \"L\" 😀")) << page["text"];
    EXPECT_EQ(item_of(page, item(page, "Your name"))["value"], "Ada \"L\" 😀");
    // private fields are never typed into
    EXPECT_EQ(act(rig, "d_main", R"(["type",)" + std::to_string(item(page, "Password")) + R"(,"x",false])"),
              (Json{{"ok", false}, {"error", "private_field"}}));
    EXPECT_EQ(act(rig, "d_main", R"(["type",)" + std::to_string(item(page, "Card")) + R"(,"x",false])"),
              (Json{{"ok", false}, {"error", "private_field"}}));
    EXPECT_EQ(act(rig, "d_main", R"(["type",)" + std::to_string(item(page, "Locked")) + R"(,"x",false])"),
              (Json{{"ok", false}, {"error", "disabled"}}));
    // select, by a text contained in an option
    const int colour = item(page, "Colour");
    EXPECT_EQ(act(rig, "d_main", R"(["select",)" + std::to_string(colour) + R"(,"blue"])"), ok);
    EXPECT_TRUE(has_text(look(rig, "d_main"), "picked: b"));
    EXPECT_EQ(act(rig, "d_main", R"(["select",)" + std::to_string(colour) + R"(,"purple"])"),
              (Json{{"ok", false}, {"error", "no_option"}}));
    EXPECT_EQ(act(rig, "d_main", R"(["select",)" + std::to_string(item(page, "More")) + R"(,"x"])"),
              (Json{{"ok", false}, {"error", "not_a_list"}}));
    EXPECT_EQ(act(rig, "d_main", R"(["click",149])"), (Json{{"ok", false}, {"error", "not_found"}}));
    // scroll
    EXPECT_EQ(act(rig, "d_main", R"(["scroll",true])"), ok);
    EXPECT_GT(look(rig, "d_main")["y"].get<int>(), 0);
    EXPECT_EQ(act(rig, "d_main", R"(["scroll",false])"), ok);
    EXPECT_EQ(look(rig, "d_main")["y"], 0);
    // key
    EXPECT_EQ(act(rig, "d_main", R"(["key","Tab"])"), ok);
    EXPECT_EQ(act(rig, "d_main", R"(["key","enter"])"), (Json{{"ok", false}, {"error", "not_a_key"}}));
    // a link that would open a new tab opens in this one; then back
    page = look(rig, "d_main");
    EXPECT_EQ(act(rig, "d_main", R"(["click",)" + std::to_string(item(page, "Second page")) + "]"), ok);
    EXPECT_EQ(look(rig, "d_main")["title"], "Second page");
    EXPECT_EQ(act(rig, "d_main", R"(["back"])"), ok);
    EXPECT_EQ(look(rig, "d_main")["title"], "Form page");
    // wait, and addresses that may not be opened
    EXPECT_EQ(act(rig, "d_main", R"(["wait",10])"), ok);
    EXPECT_EQ(act(rig, "d_main", R"(["go","file:///etc/hostname"])"), (Json{{"ok", false}, {"error", "not_openable"}}));
    const std::string own_port = std::to_string(rig.browsers.link->connection->port());
    EXPECT_EQ(act(rig, "d_main", R"(["go","http://127.0.0.1:)" + own_port + R"(/json/list"])"),
              (Json{{"ok", false}, {"error", "not_openable"}}));
    auto refused = act(rig, "d_main", R"(["go","http://127.0.0.1:)" + std::to_string(closed_port()) + R"(/"])");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("navigate: net::ERR_CONNECTION_REFUSED")) << refused;

    // front and close
    EXPECT_EQ(desktop_browser_front(rig.browsers, "d_main"), qm::CommandResult(Json(true)));
    EXPECT_EQ(desktop_browser_close(rig.browsers, "d_main"), qm::CommandResult(Json(nullptr)));
    EXPECT_EQ(act(rig, "d_main", R"(["key","Tab"])"), (Json{{"ok", false}, {"error", "tab_closed"}}));
}

TEST(Chromium, DialogsAreAnsweredAndNoTabStaysBlocked)
{
    ensure_core_app();
    ChromiumRig rig;
    look(rig, "d_dialogs", true);
    EXPECT_EQ(act(rig, "d_dialogs", R"(["go",")" + rig.pages.url("/form.html") + R"("])"), ok);
    Json page = look(rig, "d_dialogs");
    for (const char* button : {"Alert", "Confirm", "Prompt"})
        EXPECT_EQ(act(rig, "d_dialogs", R"(["click",)" + std::to_string(item(page, button)) + "]"), ok) << button;
    EXPECT_TRUE(has_text(look(rig, "d_dialogs"), "dialogs: confirm=false prompt=null"));

    // The leave-page question is accepted, so the navigation goes on.
    EXPECT_EQ(act(rig, "d_dialogs", R"(["go",")" + rig.pages.url("/leave.html") + R"("])"), ok);
    page = look(rig, "d_dialogs");
    EXPECT_EQ(act(rig, "d_dialogs", R"(["click",)" + std::to_string(item(page, "Arm")) + "]"), ok);
    EXPECT_EQ(act(rig, "d_dialogs", R"(["go",")" + rig.pages.url("/second.html") + R"("])"), ok);
    EXPECT_EQ(look(rig, "d_dialogs")["title"], "Second page");
}

TEST(Chromium, FourTabsTheTabListAcrossARestartAndTabsClosedByHand)
{
    ensure_core_app();
    ChromiumRig rig;
    for (const char* session : {"d_1", "d_2", "d_3", "d_4"})
        look(rig, session, true);
    EXPECT_EQ(desktop_browser_look(rig.browsers, "d_5", true).error(), "too_many_tabs");

    // The user closes a tab by hand (another DevTools client stands in for the hand): it no
    // longer counts against the limit.
    auto endpoint = read_devtools_endpoint(rig.profile());
    ASSERT_TRUE(endpoint);
    auto hand = connect_browser(*endpoint);
    ASSERT_TRUE(hand) << hand.error();
    const TabEntries before = load_tab_entries(rig.profile());
    close_by_hand(*hand->connection, before.at("d_3"));
    look(rig, "d_5", true);
    EXPECT_EQ(load_tab_entries(rig.profile()).count("d_3"), 0u);

    // The program restarts; the browser keeps running, and the tabs come back from the file.
    rig.browsers.link.reset();
    EXPECT_EQ(act(rig, "d_2", R"(["go",")" + rig.pages.url("/second.html") + R"("])"), ok);
    EXPECT_EQ(rig.browsers.link->tabs.at("d_2").target_id, before.at("d_2"));
    EXPECT_EQ(look(rig, "d_2")["title"], "Second page");
    EXPECT_EQ(desktop_browser_front(rig.browsers, "d_4"), qm::CommandResult(Json(true)));

    // A reattached tab closed by hand: the next look finds it gone and forgets it.
    close_by_hand(*hand->connection, before.at("d_2"));
    EXPECT_EQ(desktop_browser_look(rig.browsers, "d_2", false).error(), "tab_closed");
    EXPECT_EQ(load_tab_entries(rig.profile()).count("d_2"), 0u);
    EXPECT_EQ(desktop_browser_front(rig.browsers, "d_2"), qm::CommandResult(Json(false)));
}

TEST(Chromium, ABrowserQuitByHandIsStartedAgain)
{
    ensure_core_app();
    ChromiumRig rig;
    look(rig, "d_one", true);
    ASSERT_FALSE(rig.browser_pids().empty());
    auto connection = rig.browsers.link->connection;
    rig.kill_browser();
    ASSERT_TRUE(qm::test::eventually([&] { return !connection->alive(); }));
    EXPECT_EQ(desktop_browser_look(rig.browsers, "d_one", false).error(), "tab_closed");
    EXPECT_EQ(act(rig, "d_one", R"(["key","Tab"])"), (Json{{"ok", false}, {"error", "tab_closed"}}));
    Json again = look(rig, "d_one", true);
    EXPECT_EQ(again["url"], "about:blank");
    EXPECT_FALSE(rig.browser_pids().empty());
}

TEST(Chromium, TextCutInsideAnEmojiStillReads)
{
    ensure_core_app();
    ChromiumRig rig;
    look(rig, "d_emoji", true);
    EXPECT_EQ(act(rig, "d_emoji", R"(["go",")" + rig.pages.url("/emoji.html") + R"("])"), ok);
    Json page = look(rig, "d_emoji");
    const std::string text = page["text"];
    EXPECT_TRUE(text.ends_with(std::string(10, 'a') + "\xEF\xBF\xBD")) << text.substr(text.size() - 20);
}
