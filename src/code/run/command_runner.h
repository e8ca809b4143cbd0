#pragma once
// The command runner behind the coding tools' "run": one command line through
// `bash --noprofile --norc -c` in the picked folder, standard output and error as one stream of
// text handed to a sink piece by piece while the command runs, the call's time limit and stop flag
// polled, and everything the command started killed when the run is over, also after a normal
// exit: its process group, then any process left in its session. The shell is reaped only after
// that, so its process id (which names the group and the session) cannot be reused meanwhile.
//
// The shell is started by a small helper program (quillomere-run-helper, beside the program)
// that makes itself the child subreaper of the run: whatever the command orphans is handed to it,
// and it kills all of that when the shell ends or the run is stopped, before it exits with the
// shell's exit code. The program itself never becomes a subreaper. Without the helper the shell
// is started directly and the session is searched process by process instead.
//
// The run has no controlling terminal (a new session) and its standard input is closed, so a
// command that asks for a password or reads its input ends at once instead of waiting for the
// time limit.
//
// Threads: `run_command` blocks the calling thread for the whole run and calls the sink on it.
// The stop flag may be set from any thread. Everything else here is a pure function.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "code/errors.h"
#include "code/state.h"

namespace qm::code {

enum class RunEnd {
    Finished,  // the shell ended (or asking for its state failed)
    TimedOut,  // the time limit passed first
    Stopped,  // the stop flag was set first
};

struct RunOutcome {
    std::string output;  // the last 8000 characters of everything the command wrote
    RunEnd end = RunEnd::Finished;
    std::int32_t exit_code = -1;  // when Finished: the exit code, 128 + the signal for a shell
                                  // ended by a signal, -1 when it could not be read
    std::uint64_t ms = 0;  // whole milliseconds from the start of run_command
};

// Takes the pieces of a running command's output, in order ("code-out" events); called on the
// runner's thread.
using OutputSink = std::function<void(std::string_view piece)>;

// Runs the command. A shell named without a folder is looked for in the absolute folders of PATH
// only, never relative to a working folder. A failure to start is pipe, not_found, denied or
// start_failed.
[[nodiscard]] std::expected<RunOutcome, ResultCode> run_command(const CommandShell& shell, std::string_view command,
                                                                const std::filesystem::path& folder,
                                                                std::uint64_t limit_ms, const std::atomic<bool>& stop,
                                                                const OutputSink& sink);

// The text without its first characters when it has more than 8000 (Unicode scalar values).
std::string keep_last_chars(std::string_view text);

inline constexpr std::size_t kept_output_chars = 8000;
inline constexpr const char* run_helper_name = "quillomere-run-helper";
inline constexpr std::size_t collected_cut_bytes = 32768;
inline constexpr std::size_t piece_flush_bytes = 16384;
inline constexpr std::chrono::milliseconds piece_flush_interval{100};
inline constexpr std::uint64_t max_streamed_bytes = 1000000;

// The output state of one run: everything received (cut back to its last 8000 characters when it
// grows past 32768 bytes), the piece not yet handed to the sink, and how much was streamed.
// Pieces are handed over at least 16384 bytes or 100 ms apart, never split, and not after the
// piece that crosses 1000000 streamed bytes.
class OutputCollector {
public:
    using Clock = std::chrono::steady_clock;
    explicit OutputCollector(const OutputSink& sink);

    void append_output(std::string_view piece);
    void flush_output();
    // Flushes when a piece waits and 100 ms have passed since the last flush.
    void flush_if_due();
    const std::string& collected() const { return m_collected; }

private:
    std::string m_collected;
    std::string m_pending;
    Clock::time_point m_last_flush;
    const OutputSink& m_sink;
    std::uint64_t m_streamed = 0;
};

}  // namespace qm::code
