#include "desktop/qt/qt_main_queue.h"

#include <QMetaObject>
#include <QObject>

#include <utility>

#include "core/tsan_hints.h"

namespace qm::desktop {

void MainQueue::post(std::function<void()> work)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_target) {
            // Qt's event queue hands the work over under locks ThreadSanitizer cannot see: the
            // hints tell it, in that build only, that the run comes after the post.
            auto run = [work = std::move(work)]() {
                try {
                    work();
                } catch (...) {
                    // Posted work must not throw into the event loop.
                }
            };
            const tsan::Posting posting(m_target);
            QMetaObject::invokeMethod(m_target, tsan::posted(m_target, std::move(run)), Qt::QueuedConnection);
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
