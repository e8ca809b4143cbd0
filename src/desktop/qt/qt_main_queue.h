#pragma once
// The way to the main thread from any thread, shared by the desktop and the replies of page
// calls, which may be settled on a worker at any time. Work runs in the event loop of the target
// object's thread (the main thread); work that throws is dropped there, since nothing may throw
// into the event loop. Closed when the program ends: from then on work is dropped, its captures
// released on the posting thread, so that no worker touches Qt objects that are being torn down.
//
// Threads: post() and close() on any thread; the target lives on the main thread and outlives
// the queue's open time.
#include <functional>
#include <mutex>

class QObject;

namespace qm::desktop {

class MainQueue {
public:
    explicit MainQueue(QObject* target) : m_target(target) {}

    void post(std::function<void()> work);
    void close();

private:
    std::mutex m_mutex;
    QObject* m_target;
};

}  // namespace qm::desktop
