/*
 * Starts detached worker threads that name themselves before running their task, and turns a
 * failed thread start into an error text instead of an exception.
 */
#include "platform/threads.h"

#include <system_error>
#include <thread>

#include <pthread.h>

namespace qm::platform {

void name_this_thread(std::string_view name)
{
    // The kernel keeps 15 bytes and the terminating zero.
    const std::string kept(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kept.c_str());
}

std::expected<void, std::string> start_detached_thread(std::string_view name, std::move_only_function<void()> run)
{
    try {
        std::thread([name = std::string(name), run = std::move(run)]() mutable {
            name_this_thread(name);
            run();
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws system_error when the system cannot start a thread; the closure
        // holding `run` is then destroyed without being called.
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

}  // namespace qm::platform
