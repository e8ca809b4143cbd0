#pragma once
// Handing work to the main thread. Asking the user from a worker: the question (a dialog) must be
// shown on the main thread, while the worker that needs the answer waits for it. One question of a
// kind at a time: a `BusyGate` refuses a second one while the first is open, instead of queueing
// it. Work that must run on the main thread but may be asked for from either side: it runs at once
// when the caller is already there, else it is posted (and, for an answer, waited for).
//
// Threads: `ask_main_thread_and_wait` runs on a worker and blocks it; never call it on the main
// thread, which must stay free to show the question. `run_on_main_thread` and `ask_main_thread`
// run on any thread; off the main thread, `ask_main_thread` blocks until the work has run there.
// The gate is safe on any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/guarded.h"
#include "core/one_shot.h"

namespace qm {

// Lets one holder through at a time; the hold opens the gate again when it ends.
class BusyGate {
public:
    class Hold {
    public:
        explicit Hold(std::atomic<bool>& open) : m_open(&open) {}
        Hold(Hold&& other) noexcept : m_open(std::exchange(other.m_open, nullptr)) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold()
        {
            if (m_open)
                m_open->store(false);
        }

    private:
        std::atomic<bool>* m_open;
    };

    // A hold when nobody holds the gate, else nothing (the caller answers "busy").
    std::optional<Hold> try_enter()
    {
        if (m_open.exchange(true))
            return std::nullopt;
        return Hold(m_open);
    }

    bool is_held() const { return m_open.load(); }

private:
    std::atomic<bool> m_open{false};
};

// Hands work to the main thread (the desktop's post).
using PostToMain = std::function<void(std::function<void()>)>;

// Posts `ask` to the main thread and waits for the answer it gives through the callback it
// receives. The callback answers once; later calls are ignored. When every copy of the callback
// is gone without an answer (the posted work never ran because the program is ending, or the
// dialog was dropped), the answer is `if_dropped`: a question nobody answered counts as no.
template <class T>
T ask_main_thread_and_wait(const PostToMain& post, std::function<void(std::function<void(T)>)> ask, T if_dropped)
{
    struct AnswerOnce {
        std::shared_ptr<OneShot<T>> slot;
        T if_dropped;
        ~AnswerOnce() { slot->deliver(std::move(if_dropped)); }
    };
    auto slot = std::make_shared<OneShot<T>>();
    // Made in place: a temporary AnswerOnce would answer as it goes.
    auto once = std::make_shared<AnswerOnce>(slot, std::move(if_dropped));
    post([ask = std::move(ask), once]() mutable {
        auto answer = [once](T value) { once->slot->deliver(std::move(value)); };
        once.reset();
        ask(std::move(answer));
    });
    once.reset();
    auto answer = slot->wait();
    // The slot is only ever settled by a delivery, so a value is always there.
    return std::move(*answer);
}

// What owns the main thread's queue (the desktop): it tells whether the caller is on the main
// thread, and posts work there from any thread.
template <class Main>
concept MainThreadQueue = requires(Main& main, std::function<void()> work)
{
    static_cast<bool>(main.is_main_thread());
    main.post(std::move(work));
};

// Runs the work on the main thread: at once when already there, else posted.
template <MainThreadQueue Main> void run_on_main_thread(Main& main, std::function<void()> work)
{
    if (main.is_main_thread()) {
        work();
        return;
    }
    main.post(std::move(work));
}

// Runs the work on the main thread (at once when already there) and waits for its result; none
// when the posted work was dropped (the program is ending). Posted work that takes a lock whose
// last holder failed ends the program there, as the main thread treats that fault.
template <class T, MainThreadQueue Main> std::optional<T> ask_main_thread(Main& main, std::function<T()> work)
{
    if (main.is_main_thread())
        return work();
    return ask_main_thread_and_wait<std::optional<T>>(
        [&main](std::function<void()> posted) { main.post(std::move(posted)); },
        [work = std::move(work)](std::function<void(std::optional<T>)> answer) {
            answer(ending_program_on_lock_fault([&] { return work(); }));
        },
        std::nullopt);
}

}  // namespace qm
