#pragma once
// Orderings ThreadSanitizer cannot see for itself. Work posted to another thread through Qt's
// event queue (queued calls, QMetaObject::invokeMethod) is handed over under Qt's own locks, which
// are not instrumented: without a hint, everything the poster wrote before posting, and the call
// object Qt allocates for the work, look unordered with the run that reads and frees them. In
// ThreadSanitizer builds (g++ -fsanitize=thread defines __SANITIZE_THREAD__) these hints tell it
// what the queue guarantees; in every other build they are empty.
//
// The form, on a channel both sides agree on (the queue's target object):
//     {
//         const tsan::Posting posting(target);
//         QMetaObject::invokeMethod(target, tsan::posted(target, work), Qt::QueuedConnection);
//     }
// and, after a blocking call, `tsan::acquired(target)` orders what the run wrote before the return.
//
// Threads: any. A hint orders only what the queue itself orders: a write the poster makes after
// posting, or a read the run makes of something nobody handed over, is still reported.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

// In the runtime (libtsan) but not in g++ 12's interface header: memory accesses of the calling
// thread go unchecked between the two.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

#include <utility>

namespace qm::tsan {

// Everything this thread did so far happens before a later `acquired` of the same channel on
// another thread. A channel is any address both sides agree on.
inline void released([[maybe_unused]] const void* channel)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(channel));
#endif
}

inline void acquired([[maybe_unused]] const void* channel)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(channel));
#endif
}

// The scope of one post: releases the channel, then hides the post's own memory traffic (the
// work moved into Qt's call object, the event Qt allocates, both later read and freed by the run)
// from ThreadSanitizer until the post returns. What the poster writes afterwards is checked again.
class Posting {
public:
    explicit Posting([[maybe_unused]] const void* channel)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(const_cast<void*>(channel));
        __tsan_ignore_thread_begin();
#endif
    }
    ~Posting()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_ignore_thread_end();
#endif
    }
    Posting(const Posting&) = delete;
    Posting& operator=(const Posting&) = delete;
};

// Work as posted: it acquires the channel before it runs, and releases it when done so that a
// caller blocked on the run can acquire it on return. In other builds the work itself.
#if defined(__SANITIZE_THREAD__)
template <class Work> auto posted(const void* channel, Work work)
{
    return [channel, work = std::move(work)]() mutable -> decltype(auto) {
        acquired(channel);
        struct Done {
            const void* channel;
            ~Done() { released(channel); }
        } done{channel};
        return work();
    };
}
#else
template <class Work> Work posted(const void*, Work work)
{
    return work;
}
#endif

}  // namespace qm::tsan
