#pragma once
// The hand-overs between a session's threads. An unbounded first-in-first-out channel with any
// number of senders and one receiver, as the session's capture and input threads take their
// work: a send never blocks and fails only when the receiver is gone; the receive blocks until a
// message is queued and reports the channel closed only when the queue is empty and every sender
// is gone. And the sending side of the core's one-shot slot, for the single replies (a frame, a
// thread's start report, the banner's answer): a sender that goes unsent drops the slot, so the
// waiting side learns at once that no value will come.
//
// Threads: senders on any thread; the receiver on its one thread.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/one_shot.h"

namespace qm::screen {

template <class T> class ChannelReceiver;

template <class T> class ChannelSender {
public:
    ChannelSender(const ChannelSender& other) : m_shared(other.m_shared) { attach(); }
    ChannelSender& operator=(const ChannelSender&) = delete;
    ChannelSender(ChannelSender&& other) noexcept : m_shared(std::move(other.m_shared)) {}
    ~ChannelSender() { detach(); }

    // False when the receiver has ended; the message is then dropped.
    bool send(T message) const
    {
        {
            std::lock_guard lock(m_shared->mutex);
            if (!m_shared->receiver_alive)
                return false;
            m_shared->queue.push_back(std::move(message));
        }
        m_shared->ready.notify_one();
        return true;
    }

private:
    template <class U> friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        int senders = 1;
        bool receiver_alive = true;
    };
    friend class ChannelReceiver<T>;
    explicit ChannelSender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    void attach()
    {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->senders;
    }
    void detach()
    {
        if (!m_shared)
            return;
        {
            std::lock_guard lock(m_shared->mutex);
            --m_shared->senders;
        }
        m_shared->ready.notify_all();
    }

    std::shared_ptr<Shared> m_shared;
};

template <class T> class ChannelReceiver {
public:
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver()
    {
        if (!m_shared)
            return;
        std::lock_guard lock(m_shared->mutex);
        m_shared->receiver_alive = false;
        m_shared->queue.clear();
    }

    // The next message; none once the queue is empty and no sender is left.
    std::optional<T> receive()
    {
        std::unique_lock lock(m_shared->mutex);
        m_shared->ready.wait(lock, [&] { return !m_shared->queue.empty() || m_shared->senders == 0; });
        if (m_shared->queue.empty())
            return std::nullopt;
        T message = std::move(m_shared->queue.front());
        m_shared->queue.pop_front();
        return message;
    }

private:
    using Shared = typename ChannelSender<T>::Shared;
    template <class U> friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
    explicit ChannelReceiver(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

template <class T> std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel()
{
    auto shared = std::make_shared<typename ChannelSender<T>::Shared>();
    return {ChannelSender<T>(shared), ChannelReceiver<T>(shared)};
}

// Delivers one value into a one-shot slot; dropped unsent, it drops the slot.
template <class T> class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<OneShot<T>> slot) : m_slot(std::move(slot)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            drop();
            m_slot = std::move(other.m_slot);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    void send(T value)
    {
        if (!m_slot)
            return;
        m_slot->deliver(std::move(value));
        m_slot.reset();
    }

private:
    void drop()
    {
        if (m_slot)
            std::exchange(m_slot, nullptr)->drop();
    }
    std::shared_ptr<OneShot<T>> m_slot;
};

// A slot for one value: its sender, and the slot the waiting side waits on.
template <class T> std::pair<OneShotSender<T>, std::shared_ptr<OneShot<T>>> make_one_shot()
{
    auto slot = std::make_shared<OneShot<T>>();
    return {OneShotSender<T>(slot), slot};
}

}  // namespace qm::screen
