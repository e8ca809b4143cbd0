#include "platform/threads.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include <pthread.h>

namespace qm::platform {
namespace {

std::string name_of_a_started_thread(std::string_view name)
{
    std::promise<std::string> seen;
    auto answer = seen.get_future();
    auto started = start_detached_thread(name, [&seen] {
        char buffer[64] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seen.set_value(buffer);
    });
    EXPECT_TRUE(started);
    return answer.get();
}

TEST(DetachedThread, RunsItsWorkUnderItsName)
{
    EXPECT_EQ(name_of_a_started_thread("qm-task"), "qm-task");
    // The system keeps 15 bytes of a name: a longer one is cut, not refused.
    EXPECT_EQ(name_of_a_started_thread("qm-a-very-long-thread-name"), "qm-a-very-long-");
}

}  // namespace
}  // namespace qm::platform
