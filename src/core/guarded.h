#pragma once
// Guarded state: a value behind a plain mutex that remembers when a holder failed, that is when
// an exception left a scope while it held the lock. The value may then be half-changed, so the
// next holder does not trust it: taking such a lock is the fatal fault "one lock", thrown as
// `OneLockFault` (or, for state whose owner says so, the value is used as it stands).
//
// How the fault must be treated (every thread entry point and every Qt slot boundary):
// - on a worker, a task runner or a plain thread, catch `OneLockFault` at the entry point and end
//   that task or thread only: a command task settles its call with the fault's text ("one lock")
//   and the thread goes on with its next task; a plain thread returns;
// - on the main thread, nothing may unwind out of a slot: catch it at the slot boundary and call
//   `end_program_for_fault(fault.what())`, which ends the program.
//
// Threads: a Guarded may be used from any thread. Hold its lock briefly, to read or swap the
// value, never across a wait for another thread or the main thread.
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace qm {

// Taking a lock whose last holder failed.
class OneLockFault : public std::exception {
public:
    const char* what() const noexcept override { return "one lock"; }
};

// Writes the message and a line feed to standard error, kills the process groups of the live
// children (platform::kill_all_children) and ends the process at once with exit code 101, without
// running destructors (other threads may hold locks or be mid-change). For a fatal fault on the
// main thread.
[[noreturn]] void end_program_for_fault(std::string_view message);

// Runs `f` with the main thread's treatment of the fault: a lock whose last holder failed ends
// the program instead of unwinding further.
template <class F> decltype(auto) ending_program_on_lock_fault(F&& f)
{
    try {
        return std::forward<F>(f)();
    } catch (const OneLockFault& fault) {
        end_program_for_fault(fault.what());
    }
}

// What taking the lock does after a holder failed.
enum class AfterFailedHolder {
    fatal,  // throw OneLockFault
    use_as_is,  // hand out the value as it stands
};

template <class T, AfterFailedHolder Policy = AfterFailedHolder::fatal> class Guarded {
public:
    // Holds the lock; gives access to the value. Marks the state failed when it is destroyed by
    // an exception that started while it was held.
    class Locked {
    public:
        Locked(Locked&& other) noexcept = default;
        Locked& operator=(Locked&&) = delete;
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        ~Locked()
        {
            if (m_lock.owns_lock() && std::uncaught_exceptions() > m_uncaught_at_start)
                m_owner->m_failed = true;
        }

        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

    private:
        friend class Guarded;
        Locked(Guarded* owner, std::unique_lock<std::mutex> lock)
            : m_owner(owner),
              m_lock(std::move(lock)),
              m_uncaught_at_start(std::uncaught_exceptions())
        {}
        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_uncaught_at_start;
    };

    template <class... Args> explicit Guarded(Args&&... args) : m_value(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Waits for the lock. Throws OneLockFault when a holder failed and the policy is fatal.
    [[nodiscard]] Locked lock()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        check_not_failed();
        return Locked(this, std::move(lock));
    }

    // Tries the lock without waiting: nullopt when another holder has it ("busy").
    // Throws OneLockFault like lock().
    [[nodiscard]] std::optional<Locked> try_lock()
    {
        std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return std::nullopt;
        check_not_failed();
        return Locked(this, std::move(lock));
    }

    // Runs f with the value under the lock and returns what f returns.
    template <class F> decltype(auto) with(F&& f)
    {
        Locked locked = lock();
        return std::forward<F>(f)(*locked);
    }

    // Whether a holder has failed (read under the lock).
    bool failed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failed;
    }

private:
    void check_not_failed() const
    {
        if constexpr (Policy == AfterFailedHolder::fatal) {
            if (m_failed)
                throw OneLockFault();
        }
    }

    std::mutex m_mutex;
    bool m_failed = false;
    T m_value;
};

}  // namespace qm
