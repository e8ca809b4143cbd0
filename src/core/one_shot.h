#pragma once
// A one-shot slot: one thread hands over a value (or drops the slot: no value will come), another
// waits for it, with or without a deadline. The first delivery or drop wins; later ones are
// ignored. Thread-safe; usually shared through a std::shared_ptr between the two sides.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>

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

}  // namespace qm
