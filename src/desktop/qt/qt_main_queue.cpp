#include "desktop/qt/qt_main_queue.h"

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace qm::desktop {

void MainQueue::post(std::function<void()> work)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_target) {
            QMetaObject::invokeMethod(
                m_target,
                [work = std::move(work)]() {
                    try {
                        work();
                    } catch (...) {
                        // Posted work must not throw into the event loop.
                    }
                },
                Qt::QueuedConnection);
            return;
        }
    }
    // Released outside the lock: a dropped reply answers its call, which posts again.
    work = nullptr;
}

void MainQueue::close()
{
    std::lock_guard lock(m_mutex);
    m_target = nullptr;
}

}  // namespace qm::desktop
