#pragma once
// A check that code runs on the thread its object belongs to, after Chromium's sequence checker:
// the checker remembers the thread that made it, and assert_here() ends the program with a
// message naming the caller when it runs on any other thread. It checks only in builds with
// thread checks (QM_THREAD_CHECKS: debug builds and the test build); elsewhere it costs a
// comparison that is compiled out.
//
// Threads: made on the home thread; assert_here() and is_current() may run on any thread.
#include <source_location>
#include <thread>

namespace qm {

#if defined(QM_THREAD_CHECKS) && QM_THREAD_CHECKS
inline constexpr bool thread_checks = true;
#else
inline constexpr bool thread_checks = false;
#endif

// Writes "<function> called off its home thread" to standard error and aborts.
[[noreturn]] void report_off_home_thread(const std::source_location& where);

class HomeThread {
public:
    bool is_current() const { return std::this_thread::get_id() == m_id; }

    // Ends the program when called off the home thread, where thread checks are built in.
    void assert_here(const std::source_location& where = std::source_location::current()) const
    {
        if constexpr (thread_checks) {
            if (!is_current())
                report_off_home_thread(where);
        }
    }

private:
    std::thread::id m_id = std::this_thread::get_id();
};

}  // namespace qm
