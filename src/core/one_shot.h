#pragma once
// A one-shot slot: one thread hands over a value (or drops the slot: no value will come), another
// waits for it, with or without a deadline. The first delivery or drop wins; later ones are
// ignored. Thread-safe; usually shared through a std::shared_ptr between the two sides.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

// Why a wait ended without a value.
enum class SlotMissing {
    dropped,  // the other side gave up: it will never deliver
    timed_out,  // the deadline passed first
};

template <class T> class OneShot {
public:
    using Clock = std::chrono::steady_clock;

    // Hands over the value; ignored when the slot already holds one or was dropped.
    void deliver(T value)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_value || m_dropped)
                return;
            m_value.emplace(std::move(value));
        }
        m_ready.notify_all();
    }

    // No value will come; ignored when one was delivered.
    void drop()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_value)
                return;
            m_dropped = true;
        }
        m_ready.notify_all();
    }

    // Waits until a value is delivered or the slot dropped, and takes the value.
    std::expected<T, SlotMissing> wait() { return wait_until(Clock::time_point::max()); }

    // As wait(), giving up at the deadline.
    std::expected<T, SlotMissing> wait_until(Clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        const auto settled = [&] { return m_value.has_value() || m_dropped; };
        if (deadline == Clock::time_point::max())
            m_ready.wait(lock, settled);
        else if (!m_ready.wait_until(lock, deadline, settled))
            return std::unexpected(SlotMissing::timed_out);
        if (!m_value)
            return std::unexpected(SlotMissing::dropped);
        T value = std::move(*m_value);
        m_value.reset();
        m_dropped = true;  // taken: a second wait reports the slot as dropped
        return value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::optional<T> m_value;
    bool m_dropped = false;
};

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

}  // namespace qm
