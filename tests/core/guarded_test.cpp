/*
 * Tests Guarded, a value behind a mutex reached through with, which runs a callback under the
 * lock, and through lock and try_lock. When a holder is left by an exception, failed() turns true;
 * under the default policy later lock and try_lock throw OneLockFault, while
 * AfterFailedHolder::use_as_is hands out the value as the failed holder left it.
 * end_program_for_fault ends the process with code 101, and the last test shows it takes a spawned
 * child process down with it.
 */
#include "core/guarded.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

TEST(Guarded, HolderThatThrowsMakesTheNextTakeFatal)
{
    Guarded<std::vector<int>> state;
    state.with([](auto& v) { v.push_back(1); });
    // The holder's own exception comes out of with unchanged.
    EXPECT_THROW(state.with([](auto& v) {
        v.push_back(2);
        throw std::runtime_error("half done");
    }),
                 std::runtime_error);
    EXPECT_TRUE(state.failed());
    try {
        (void)state.lock();
        FAIL() << "taking a failed lock must be the fault";
    } catch (const OneLockFault& fault) {
        EXPECT_STREQ(fault.what(), "one lock");
    }
    EXPECT_THROW((void)state.try_lock(), OneLockFault);
    // The fault does not leave the mutex held: another thread gets the same answer, not a hang.
    std::thread other([&] { EXPECT_THROW((void)state.lock(), OneLockFault); });
    other.join();
}

TEST(Guarded, ExceptionCaughtInsideTheHolderIsNoFailure)
{
    Guarded<int> state(5);
    {
        // An exception thrown and caught while the lock is held does not mark failure; only one
        // that leaves the holder does.
        auto locked = state.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
        *locked = 6;
    }
    // A lock taken while an older exception is already unwinding, and released normally.
    try {
        throw std::runtime_error("outer");
    } catch (...) {
        // The outer exception is already caught here, and taking and releasing the lock inside the
        // handler must not count as a failure.
        auto locked = state.lock();
        *locked += 1;
    }
    EXPECT_FALSE(state.failed());
    // 5, then 6, then 7 after the increment inside the handler.
    EXPECT_EQ(state.with([](int v) { return v; }), 7);
}

TEST(Guarded, UseAsIsKeepsTheValueAfterAFailure)
{
    Guarded<int, AfterFailedHolder::use_as_is> state(1);
    EXPECT_THROW(state.with([](int& v) {
        v = 2;
        throw std::runtime_error("x");
    }),
                 std::runtime_error);
    EXPECT_TRUE(state.failed());
    // The value written before the throw is still visible.
    EXPECT_EQ(*state.lock(), 2);
}

TEST(Guarded, TryLockAnswersBusyWhileHeld)
{
    Guarded<int> state(0);
    auto held = state.lock();
    // try_lock returns an empty result at once while another thread holds the lock, without
    // waiting.
    std::thread other([&] { EXPECT_FALSE(state.try_lock().has_value()); });
    other.join();
}

TEST(Guarded, SerialisesManyThreads)
{
    Guarded<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                counter.with([](long& c) { ++c; });
        });
    for (auto& t : threads)
        t.join();
    // 8 threads times 10000 increments.
    EXPECT_EQ(*counter.lock(), 80000);
}

TEST(GuardedDeathTest, FaultOnTheMainThreadEndsTheProgramAndItsChildren)
{
    test::TempDir dir;
    auto pid_file = dir.path() / "pid";
    // The child writes its own pid and then execs sleep, so the pid is the sleeping process; the
    // loop waits for a non-empty file before the fault ends the program.
    EXPECT_EXIT(
        {
            auto child = platform::spawn(platform::SpawnOptions{
                .program = "/bin/sh", .args = {"-c", "echo $$ > \"$0\"; exec sleep 300", pid_file.string()}});
            while (!std::filesystem::exists(pid_file) || test::read_file(pid_file).empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            end_program_for_fault("one lock");
        },
        testing::ExitedWithCode(101), "one lock");
    // The parent reads the child's pid and polls for up to five seconds until it is gone.
    int pid = std::stoi(test::read_file(pid_file));
    // The child was killed; init collects it once orphaned.
    EXPECT_TRUE(test::eventually([pid] { return !test::process_alive(pid); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qm
