// The hand-overs between threads: the one-shot slot, the table of pending calls and asking the
// main thread (here: a queue drained by the test) from a worker.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/ask_main_thread.h"
#include "core/pending_calls.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(OneShotTest, TheFirstDeliveryOrDropWins)
{
    OneShot<int> delivered;
    delivered.deliver(1);
    delivered.deliver(2);
    delivered.drop();
    EXPECT_EQ(delivered.wait(), 1);
    // Taken: nothing is left for a second wait.
    EXPECT_EQ(delivered.wait(), std::unexpected(SlotMissing::dropped));

    OneShot<int> dropped;
    dropped.drop();
    dropped.deliver(3);
    EXPECT_EQ(dropped.wait(), std::unexpected(SlotMissing::dropped));

    OneShot<int> silent;
    EXPECT_EQ(silent.wait_until(OneShot<int>::Clock::now() + 20ms), std::unexpected(SlotMissing::timed_out));
}

TEST(OneShotTest, AValueFromAnotherThreadWakesTheWaiter)
{
    OneShot<std::string> slot;
    std::thread giver([&] { slot.deliver("reply"); });
    EXPECT_EQ(slot.wait_until(OneShot<std::string>::Clock::now() + 30s), "reply");
    giver.join();
}

TEST(PendingCallsTest, RepliesGoToTheirCallsOnce)
{
    PendingCalls<int, std::string> calls;
    auto first = calls.enter(1);
    auto second = calls.enter(2);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(calls.deliver(2, "two"));
    EXPECT_FALSE(calls.deliver(2, "again"));  // taken out before it was handed over
    EXPECT_FALSE(calls.deliver(7, "stray"));
    EXPECT_EQ(second->wait(), "two");

    calls.forget(1);
    EXPECT_FALSE(calls.deliver(1, "late"));
    EXPECT_EQ(calls.size(), 0u);
}

TEST(PendingCallsTest, ClosingDropsTheWaitingCallsAndRefusesNewOnes)
{
    PendingCalls<int, std::string> calls;
    auto waiting = calls.enter(1);
    std::thread closer([&] { calls.close(); });
    EXPECT_EQ(waiting->wait_until(OneShot<std::string>::Clock::now() + 30s), std::unexpected(SlotMissing::dropped));
    closer.join();
    EXPECT_EQ(calls.enter(2), nullptr);
    EXPECT_TRUE(calls.closed());
}

// The main thread of these tests (the thread that made the queue): work posted to it waits until
// the test runs or drops it.
struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    std::thread::id main_thread = std::this_thread::get_id();

    PostToMain poster()
    {
        return [this](std::function<void()> item) { post(std::move(item)); };
    }
    void post(std::function<void()> item)
    {
        std::lock_guard lock(mutex);
        work.push_back(std::move(item));
    }
    bool is_main_thread() const { return std::this_thread::get_id() == main_thread; }
    bool has_work()
    {
        std::lock_guard lock(mutex);
        return !work.empty();
    }
    std::function<void()> take()
    {
        std::lock_guard lock(mutex);
        auto item = std::move(work.front());
        work.pop_front();
        return item;
    }
};

TEST(AskMainThreadTest, TheWorkerGetsTheAnswerGivenOnTheMainThread)
{
    MainQueue main;
    std::function<void(bool)> kept_answer;
    bool answer = false;
    std::thread worker([&] {
        answer = ask_main_thread_and_wait<bool>(
            main.poster(), [&](std::function<void(bool)> give) { kept_answer = std::move(give); }, false);
    });
    ASSERT_TRUE(test::eventually([&] { return main.has_work(); }));
    main.take()();
    kept_answer(true);
    kept_answer(false);  // a second answer is ignored
    worker.join();
    EXPECT_TRUE(answer);
}

TEST(AskMainThreadTest, AQuestionNobodyAnswersCountsAsTheDroppedAnswer)
{
    MainQueue main;
    // The posted work is dropped without running (the program is ending).
    std::string answer;
    std::thread worker([&] {
        answer = ask_main_thread_and_wait<std::string>(
            main.poster(), [](std::function<void(std::string)>) {}, "no");
    });
    ASSERT_TRUE(test::eventually([&] { return main.has_work(); }));
    main.take();  // dropped here, never run
    worker.join();
    EXPECT_EQ(answer, "no");

    // The dialog ran but went away without calling back.
    std::thread second([&] {
        answer = ask_main_thread_and_wait<std::string>(
            main.poster(), [](std::function<void(std::string)> give) { auto gone = std::move(give); }, "dropped");
    });
    ASSERT_TRUE(test::eventually([&] { return main.has_work(); }));
    main.take()();
    second.join();
    EXPECT_EQ(answer, "dropped");
}

TEST(AskMainThreadTest, WorkRunsAtOnceOnTheMainThreadAndIsPostedFromAnyOther)
{
    MainQueue main;
    // On the main thread: at once, nothing posted.
    bool ran = false;
    run_on_main_thread(main, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(ask_main_thread<int>(main, [] { return 7; }), 7);
    EXPECT_FALSE(main.has_work());

    // From a worker: posted, and the worker waits for the answer given on the main thread.
    std::thread::id ran_on;
    std::thread poster([&] { run_on_main_thread(main, [&] { ran_on = std::this_thread::get_id(); }); });
    poster.join();
    ASSERT_TRUE(main.has_work());
    main.take()();
    EXPECT_EQ(ran_on, main.main_thread);

    std::optional<std::string> answer;
    ran_on = {};
    std::thread worker([&] {
        answer = ask_main_thread<std::string>(main, [&] {
            ran_on = std::this_thread::get_id();
            return std::string("done");
        });
    });
    ASSERT_TRUE(test::eventually([&] { return main.has_work(); }));
    main.take()();
    worker.join();
    EXPECT_EQ(answer, "done");
    EXPECT_EQ(ran_on, main.main_thread);

    // Work dropped unrun (the program is ending) answers none.
    std::thread dropped([&] { answer = ask_main_thread<std::string>(main, [] { return std::string("never"); }); });
    ASSERT_TRUE(test::eventually([&] { return main.has_work(); }));
    main.take();
    dropped.join();
    EXPECT_EQ(answer, std::nullopt);
}

TEST(BusyGateTest, OneHolderAtATime)
{
    BusyGate gate;
    {
        auto hold = gate.try_enter();
        ASSERT_TRUE(hold);
        EXPECT_TRUE(gate.is_held());
        EXPECT_FALSE(gate.try_enter());
    }
    EXPECT_FALSE(gate.is_held());
    EXPECT_TRUE(gate.try_enter());
}

}  // namespace
}  // namespace qm
