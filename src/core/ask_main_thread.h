#pragma once
// Asking the user from a worker: the question (a dialog) must be shown on the main thread, while
// the worker that needs the answer waits for it. One question of a kind at a time: a `BusyGate`
// refuses a second one while the first is open, instead of queueing it.
//
// Threads: `ask_main_thread_and_wait` runs on a worker and blocks it; never call it on the main
// thread, which must stay free to show the question. The gate is safe on any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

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

}  // namespace qm
