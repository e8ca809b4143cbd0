#pragma once
// The async runtime's workers: runs task commands (and any other blocking work) off the main
// thread. Thread-safe; submit from any thread.
//
// The pool never makes one task wait for another: a task goes to an idle worker when there is
// one, else a new worker thread starts for it. A task may block for as long as it needs (a
// program's reply, a browser start, a dialog); idle workers end after a while, so the pool
// shrinks again. Workers are detached and never touch the pool object itself, so destroying
// the pool does not wait for tasks that are still running.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qm {

class TaskPool {
public:
    explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs the task on a worker. The task must catch what it throws: an exception that escapes
    // ends only that task and is written to the debug log. Returns false only when no worker
    // could be started (the task then did not run).
    bool submit(std::function<void()> task);

    // Workers alive now (idle or busy); for tests and diagnostics.
    std::size_t worker_count() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace qm
