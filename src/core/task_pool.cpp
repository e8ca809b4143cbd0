/*
 * Runs submitted callables on detached threads that share one locked `Shared` block, so a task
 * never waits behind another. `submit` queues the task and either wakes an idle worker or starts a
 * new thread. Each worker drains the queue, then waits up to `idle_timeout` for more work and
 * exits if none comes. The destructor only raises `stopping`. Every worker holds its own
 * `shared_ptr` to `Shared`, so that block stays alive until the last worker ends.
 */
#include "core/task_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "core/debug_log.h"
#include "platform/threads.h"

namespace qm {

// State that the pool and all its workers share, guarded by `mutex`. `workers` counts live
// threads, and `idle` counts threads blocked in `wait_for`, which `submit` compares against the
// queue length.
struct TaskPool::Shared {
    std::chrono::milliseconds idle_timeout;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t workers = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

namespace {

// Keeps an escaping exception from leaving the thread function, which would terminate the program;
// the failure goes to the debug log only.
void run_guarded(std::function<void()>& task) noexcept
{
    try {
        task();
    } catch (const std::exception& e) {
        write_debug_line(std::string("task ended: ") + e.what());
    } catch (...) {
        write_debug_line("task ended: unknown failure");
    }
}

// The lock is held except while a task runs. Queued tasks are drained before `stopping` is
// checked, so tasks queued before the pool was destroyed still run.
void worker_loop(std::shared_ptr<TaskPool::Shared> shared)
{
    std::unique_lock lock(shared->mutex);
    for (;;) {
        while (!shared->queue.empty()) {
            std::function<void()> task = std::move(shared->queue.front());
            shared->queue.pop_front();
            lock.unlock();
            run_guarded(task);
            task = nullptr;  // release what the task captured before going idle
            lock.lock();
        }
        if (shared->stopping)
            break;
        ++shared->idle;
        // The predicate makes `woken` false only when the timeout passed with an empty queue and
        // no stop. That is the one case in which an idle worker retires.
        bool woken = shared->wake.wait_for(lock, shared->idle_timeout,
                                           [&] { return !shared->queue.empty() || shared->stopping; });
        --shared->idle;
        if (!woken)
            break;
    }
    // Decremented under the lock just before the thread ends, so `worker_count` can briefly still
    // count a thread that is about to return.
    --shared->workers;
}

}  // namespace

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : m_shared(std::make_shared<Shared>())
{
    m_shared->idle_timeout = idle_timeout;
}

TaskPool::~TaskPool()
{
    // Setting the flag under the mutex keeps a worker from checking it and starting its wait
    // between the store and the notify, which would lose the wake-up.
    std::lock_guard lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->wake.notify_all();
}

bool TaskPool::submit(std::function<void()> task)
{
    std::unique_lock lock(m_shared->mutex);
    // Each queued task needs a worker of its own: only tasks beyond the idle workers start one.
    m_shared->queue.push_back(std::move(task));
    // Example: two idle workers and a queue that just grew to 2 means an idle worker will take it.
    // At a size of 3 a new thread is needed.
    if (m_shared->queue.size() <= m_shared->idle) {
        m_shared->wake.notify_one();
        return true;
    }
    ++m_shared->workers;
    if (auto started = platform::start_detached_thread("qm-task", [shared = m_shared] { worker_loop(shared); });
        !started) {
        // Undoes the count and removes the task just pushed, which is still at the back because
        // the lock is held throughout.
        --m_shared->workers;
        m_shared->queue.pop_back();
        write_debug_line("no worker for a task: " + started.error());
        return false;
    }
    return true;
}

std::size_t TaskPool::worker_count() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->workers;
}

}  // namespace qm
