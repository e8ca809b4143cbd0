// The DevTools link against a scripted fake browser: request frames and ids, every reply
// outcome, dialog answers from the link's own thread, junk frames, a dying link, time limits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "browser/devtools.h"
#include "tests/browser/fake_browser.h"
#include "tests/support/test_support.h"

using namespace qm::browser;
using namespace qm::browser::test;
using namespace std::chrono_literals;

namespace {

// The first limit is the reply limit and the second the connect limit, as the timeout tests below
// set them.
constexpr LinkLimits quick{2000ms, 2000ms};

// A failed connect marks the test as failed and returns an empty BrowserLink, so the caller's
// ASSERT_TRUE(link.connection) stops the test.
BrowserLink connect_to(const FakeBrowser& fake, LinkLimits limits = quick)
{
    auto link = connect_browser(fake.url(), limits);
    EXPECT_TRUE(link) << link.error();
    return link ? std::move(*link) : BrowserLink{};
}

}  // namespace

// On connecting, the link sends the download-deny command as id 1. Each later call takes the next
// id, and a session id is appended only when one is passed.
TEST(DevtoolsLink, FirstFrameIsDownloadsDeniedAndIdsRiseByOne)
{
    FakeBrowser fake;
    BrowserLink link = connect_to(fake);
    ASSERT_TRUE(link.connection);
    EXPECT_TRUE(link.connection->alive());
    EXPECT_TRUE(link.tabs.empty());
    // The newline and the quotes in the expression must reach the frame escaped as \n and \".
    auto value = call_devtools(*link.connection, "Runtime.evaluate", Json{{"expression", "1\n\"x\""}}, "S1");
    ASSERT_TRUE(value) << value.error();
    (void)call_devtools(*link.connection, "Target.getTargets", Json::object());
    const auto frames = fake.frames();
    // Three frames: the download-deny command and the two calls.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], R"({"id":1,"method":"Browser.setDownloadBehavior","params":{"behavior":"deny"}})");
    EXPECT_EQ(frames[1], R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1\n\"x\""},"sessionId":"S1"})");
    EXPECT_EQ(frames[2], R"({"id":3,"method":"Target.getTargets","params":{}})");
}

TEST(DevtoolsLink, EveryReplyOutcome)
{
    // The fake answers each method with the reply text given for it (the id spliced in).
    struct Case {
        const char* reply_tail;  // the reply after {"id":N,
        DevtoolsOutcome expected;
    };
    // Expected mapping: "result" gives the value, and a reply with neither field gives null. A
    // string error message is returned as it is, even when empty. A missing or non-string message
    // becomes "error", and an "error" that is not an object wins over "result". A lone surrogate
    // becomes U+FFFD.
    const std::vector<Case> cases = {
        {R"("result":{"a":[1,2]}})", Json{{"a", {1, 2}}}},
        {R"("result":"x"})", Json("x")},
        {R"("sessionId":"S"})", Json(nullptr)},
        {R"("error":{"code":-32000,"message":"No target with given id"}})", std::unexpected("No target with given id")},
        {R"("error":{"message":""}})", std::unexpected(std::string())},
        {R"("error":{}})", std::unexpected("error")},
        {R"("error":{"message":7}})", std::unexpected("error")},
        {R"("error":"text","result":1})", std::unexpected("error")},
        {R"("result":"a\ud83d"})", Json("a\xEF\xBF\xBD")},  // cut inside an emoji
        {R"("result":"\udc00b"})",
         Json("\xEF\xBF\xBD"
              "b")},
    };
    // A method named caseN picks cases[N]; any other method, such as the command sent on connect,
    // gets an empty-object reply.
    FakeBrowser fake([&](FakeBrowser& f, const Json& request) {
        const std::string method = request["method"];
        if (!method.starts_with("case"))
            return f.reply(request, Json::object());
        // substr(4) strips "case", so "case7" gives index 7.
        const std::size_t index = std::stoul(method.substr(4));
        // The reply is spliced as raw text so that shapes a well-formed Json reply could not
        // carry, such as bad surrogates, reach the link.
        f.send_text("{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + "," + cases[index].reply_tail);
    });
    BrowserLink link = connect_to(fake);
    ASSERT_TRUE(link.connection);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto outcome = call_devtools(*link.connection, "case" + std::to_string(i), Json::object());
        EXPECT_EQ(outcome, cases[i].expected) << "case " << i << ": " << cases[i].reply_tail;
    }
    EXPECT_TRUE(link.connection->alive());
}

TEST(DevtoolsLink, JunkFramesAreDroppedAndTheLinkStaysAlive)
{
    // exchange makes only the first probe send the junk frames.
    std::atomic<bool> junk_first{true};
    FakeBrowser fake([&](FakeBrowser& f, const Json& request) {
        if (request["method"] == "probe" && junk_first.exchange(false)) {
            f.send_text("not json");
            f.send_text("[1,2,3]");
            // A negative or fractional id matches no waiting call. An event without an id, a
            // binary frame and a ping must also be skipped without ending the link.
            f.send_text(R"({"id":-1,"result":1})");
            f.send_text(R"({"id":1.5,"result":1})");
            f.send_text(R"({"method":"Page.loadEventFired","params":{}})");
            f.send_binary("\x01\x02");
            f.send_ping();
        }
        f.reply(request, "fine");
    });
    BrowserLink link = connect_to(fake);
    ASSERT_TRUE(link.connection);
    EXPECT_EQ(call_devtools(*link.connection, "probe", Json::object()), DevtoolsOutcome(Json("fine")));
    // A second call checks that the link still works after the junk.
    EXPECT_EQ(call_devtools(*link.connection, "again", Json::object()), DevtoolsOutcome(Json("fine")));
    EXPECT_TRUE(link.connection->alive());
}

TEST(DevtoolsLink, DialogsAreAnsweredWhileTheirCallWaits)
{
    // Like a browser, the fake holds back the reply of the call that opened a dialog until the
    // dialog is answered; the link answers it on its own thread.
    struct Case {
        std::string event;
        std::string answer;
    };
    // beforeunload is accepted and every other dialog is declined. A missing params object is
    // declined too, and the answer carries a sessionId only when the event had one.
    const std::vector<Case> cases = {
        {R"({"method":"Page.javascriptDialogOpening","params":{"type":"beforeunload","message":""},"sessionId":"S"})",
         R"("method":"Page.handleJavaScriptDialog","params":{"accept":true},"sessionId":"S"})"},
        {R"({"method":"Page.javascriptDialogOpening","params":{"type":"alert","message":"hi"},"sessionId":"S"})",
         R"("method":"Page.handleJavaScriptDialog","params":{"accept":false},"sessionId":"S"})"},
        {R"({"method":"Page.javascriptDialogOpening","sessionId":"S"})",
         R"("method":"Page.handleJavaScriptDialog","params":{"accept":false},"sessionId":"S"})"},
        {R"({"method":"Page.javascriptDialogOpening","params":{"type":"prompt"}})",
         R"("method":"Page.handleJavaScriptDialog","params":{"accept":false}})"},
    };
    // The mutex guards held and current, which the test thread and the fake's thread share.
    std::mutex mutex;
    Json held;
    std::size_t current = 0;
    FakeBrowser fake([&](FakeBrowser& f, const Json& request) {
        std::lock_guard lock(mutex);
        if (request["method"] == "Runtime.evaluate") {
            // The evaluate request is kept so that its reply can be sent only after the dialog is
            // answered.
            held = request;
            f.send_text(cases[current].event);
        } else if (request["method"] == "Page.handleJavaScriptDialog") {
            f.reply(request, Json::object());
            // Answering the dialog releases the held evaluate reply, which ends the waiting call.
            f.reply(held, Json{{"result", {{"type", "undefined"}}}});
        } else {
            f.reply(request, Json::object());
        }
    });
    BrowserLink link = connect_to(fake);
    ASSERT_TRUE(link.connection);
    // Id 1 went to the download-deny command. Each round then uses two ids, the evaluate and then
    // the dialog answer, so the answer is the evaluate id + 1 and the next evaluate id is 2
    // higher.
    std::uint64_t expected_id = 2;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        {
            std::lock_guard lock(mutex);
            current = i;
        }
        auto outcome = call_devtools(*link.connection, "Runtime.evaluate", Json{{"expression", "alert(1)"}}, "S");
        EXPECT_TRUE(outcome) << "case " << i << ": " << outcome.error();
        const auto frames = fake.frames();
        ASSERT_GE(frames.size(), 2u);
        // Dialog answers take ids from the same counter as every call.
        EXPECT_EQ(frames.back(), "{\"id\":" + std::to_string(expected_id + 1) + "," + cases[i].answer) << "case " << i;
        expected_id += 2;
    }
}

TEST(DevtoolsLink, ABrowserThatGoesAwayFailsEveryWaitingCallAtOnce)
{
    // "hang" is never answered, so those calls can only end when the link dies.
    FakeBrowser fake([](FakeBrowser& f, const Json& request) {
        if (request["method"] != "hang")
            f.reply(request, Json::object());
    });
    // The reply limit is long: the calls must end by the link's death, not by time.
    BrowserLink link = connect_to(fake, LinkLimits{60s, 2s});
    ASSERT_TRUE(link.connection);
    std::vector<std::future<DevtoolsOutcome>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(
            std::async(std::launch::async, [&] { return call_devtools(*link.connection, "hang", Json::object()); }));
    // Four frames, the download-deny command plus the three hang calls, ensure all three calls are
    // waiting before the client is dropped.
    ASSERT_TRUE(fake.wait_frames(4));
    fake.drop_client();
    for (auto& call : waiting) {
        // 20 s is far below the 60 s reply limit, so a ready future proves that the link's death
        // ended the call.
        ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(call.get(), DevtoolsOutcome(std::unexpected("browser_closed")));
    }
    EXPECT_FALSE(link.connection->alive());
    EXPECT_EQ(call_devtools(*link.connection, "later", Json::object()),
              DevtoolsOutcome(std::unexpected("browser_closed")));
    EXPECT_EQ(fake.frames().size(), 4u);  // the later call sent nothing
}

TEST(DevtoolsLink, NoReplyWithinTheLimitIsATimeoutAndTheLateReplyIsDropped)
{
    std::mutex mutex;
    std::optional<Json> late;
    FakeBrowser fake([&](FakeBrowser& f, const Json& request) {
        if (request["method"] == "slow") {
            std::lock_guard lock(mutex);
            // The request is kept so that it can be answered after the call has timed out.
            late = request;
            return;
        }
        f.reply(request, "quick");
    });
    BrowserLink link = connect_to(fake, LinkLimits{300ms, 2s});
    ASSERT_TRUE(link.connection);
    EXPECT_EQ(call_devtools(*link.connection, "slow", Json::object()), DevtoolsOutcome(std::unexpected("timeout")));
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(late);
        // The late reply must be dropped; otherwise the next call could receive "too late" instead
        // of its own "quick".
        fake.reply(*late, "too late");
    }
    EXPECT_EQ(call_devtools(*link.connection, "next", Json::object()), DevtoolsOutcome(Json("quick")));
    EXPECT_TRUE(link.connection->alive());
}

TEST(DevtoolsLink, ConnectFailures)
{
    ensure_core_app();
    // Nothing listens on closed_port, so the connect should be refused, and that error must not be
    // reported as a timeout.
    auto refused = connect_browser("ws://127.0.0.1:" + std::to_string(closed_port()) + "/devtools/browser/x", quick);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("connect: ")) << refused.error();
    EXPECT_NE(refused.error(), "connect: timeout");

    SilentPort silent;
    const auto start = std::chrono::steady_clock::now();
    // With a 300 ms connect limit the error must be "connect: timeout", and it must arrive well
    // within 10 s.
    auto timed_out = connect_browser("ws://127.0.0.1:" + std::to_string(silent.port()) + "/devtools/browser/x",
                                     LinkLimits{2s, 300ms});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "connect: timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(DevtoolsLink, ACallThatPassedTheAliveCheckAsTheLinkDiedEndsAtOnce)
{
    // The link dies after the call's first alive check but before its pending entry: the
    // reader's final sweep has passed, so only a second check can end the call (the reply
    // limit here is long enough to fail the test).
    FakeBrowser fake;
    BrowserLink link = connect_to(fake, LinkLimits{15s, 2s});
    ASSERT_TRUE(link.connection);
    // The hook runs between the call's alive check and its pending entry; it waits until the link
    // is marked dead before letting the call continue.
    link.connection->set_before_entry_hook([&] {
        fake.drop_client();
        ASSERT_TRUE(qm::test::eventually([&] { return !link.connection->alive(); }));
        // Let the sweep that follows the flag finish first.
        std::this_thread::sleep_for(50ms);
    });
    auto call = std::async(std::launch::async, [&] { return call_devtools(*link.connection, "late", Json::object()); });
    // 10 s is below the 15 s reply limit, so only the second alive check can end the call in time.
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call.get(), DevtoolsOutcome(std::unexpected("browser_closed")));
}
