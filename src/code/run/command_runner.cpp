#include "code/run/command_runner.h"

#include <array>
#include <cstdlib>

#include "core/utf8.h"
#include "platform/process.h"

namespace qm::code {

namespace {

using platform::Clock;
using std::chrono::milliseconds;

constexpr milliseconds poll_step{20};
constexpr milliseconds stop_wait{5000};
constexpr milliseconds drain_time{1500};
constexpr std::size_t read_block = 16384;

std::filesystem::path find_program(const std::filesystem::path& program)
{
    if (program.is_absolute())
        return program;
    // Only the absolute folders of PATH are searched, never one relative to a working folder.
    auto found = platform::resolve_command(program.string(), platform::own_search_path(), "/");
    return found ? *found : program;
}

std::vector<std::string> command_environment()
{
    auto env = platform::current_environment();
    platform::remove_env_entry(env, "BASH_ENV");
    platform::set_env_entry(env, "GIT_TERMINAL_PROMPT", "0");
    return env;
}

ResultCode start_failure(platform::SpawnErrorKind kind)
{
    switch (kind) {
    case platform::SpawnErrorKind::not_found: return ResultCode::not_found;
    case platform::SpawnErrorKind::denied: return ResultCode::denied;
    case platform::SpawnErrorKind::pipe: return ResultCode::pipe;
    case platform::SpawnErrorKind::start_failed: return ResultCode::start_failed;
    }
    return ResultCode::start_failed;
}

std::int32_t exit_code_of(const platform::ExitStatus& status)
{
    if (status.exited())
        return status.code;
    if (status.signaled())
        return 128 + status.code;
    return -1;
}

// The command's output pipe, decoded as UTF-8 with a carry-over, so that a character split across
// two reads arrives whole with the later one.
class OutputReader {
public:
    explicit OutputReader(platform::Pipe pipe) : m_pipe(std::move(pipe)) {}
    bool ended() const { return m_ended; }

    // Waits until the deadline for output and hands what came to the collector.
    void read_once(platform::Deadline deadline, OutputCollector& collector)
    {
        auto n = m_pipe.read_some(m_buffer, deadline);
        if (!n && n.error() == platform::IoError::timed_out)
            return;
        if (!n || *n == 0) {
            finish(collector);
            return;
        }
        m_carry.append(m_buffer.data(), *n);
        std::string piece;
        std::size_t used = append_valid_utf8(piece, m_carry, false);
        m_carry.erase(0, used);
        if (!piece.empty())
            collector.append_output(piece);
    }

private:
    void finish(OutputCollector& collector)
    {
        m_ended = true;
        m_pipe.close();
        if (!m_carry.empty())
            collector.append_output(to_valid_utf8(m_carry));
        m_carry.clear();
    }

    platform::Pipe m_pipe;
    std::array<char, read_block> m_buffer{};
    std::string m_carry;
    bool m_ended = false;
};

}  // namespace

std::string keep_last_chars(std::string_view text)
{
    // Counted from the end: a character begins at every byte that is not a continuation byte.
    std::size_t kept = 0;
    std::size_t pos = text.size();
    while (pos > 0) {
        std::size_t start = pos - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (kept == kept_output_chars)
            return std::string(text.substr(pos));
        ++kept;
        pos = start;
    }
    return std::string(text);
}

OutputCollector::OutputCollector(const OutputSink& sink) : m_last_flush(Clock::now()), m_sink(sink) {}

void OutputCollector::append_output(std::string_view piece)
{
    m_collected.append(piece);
    if (m_collected.size() > collected_cut_bytes)
        m_collected = keep_last_chars(m_collected);
    m_pending.append(piece);
    if (m_pending.size() >= piece_flush_bytes)
        flush_output();
}

void OutputCollector::flush_output()
{
    if (m_pending.empty())
        return;
    std::string piece = std::move(m_pending);
    m_pending.clear();
    m_last_flush = Clock::now();
    if (m_streamed >= max_streamed_bytes)
        return;
    m_streamed += piece.size();
    if (m_sink)
        m_sink(piece);
}

void OutputCollector::flush_if_due()
{
    if (!m_pending.empty() && Clock::now() - m_last_flush >= piece_flush_interval)
        flush_output();
}

std::expected<RunOutcome, ResultCode> run_command(const CommandShell& shell, std::string_view command,
                                                  const std::filesystem::path& folder, std::uint64_t limit_ms,
                                                  const std::atomic<bool>& stop, const OutputSink& sink)
{
    const auto start = Clock::now();
    const auto limit = milliseconds(static_cast<milliseconds::rep>(std::min<std::uint64_t>(limit_ms, INT64_MAX / 2)));
    const platform::Deadline deadline = platform::deadline_after(limit);

    platform::SpawnOptions options;
    options.program = find_program(shell.program);
    if (!options.program.is_absolute())
        return std::unexpected(ResultCode::not_found);
    options.args = shell.args;
    options.args.emplace_back(command);
    options.env = command_environment();
    options.cwd = folder;
    options.in = platform::Stdio::null;
    options.out = platform::Stdio::pipe;
    options.err = platform::Stdio::merge_with_out;
    auto child = platform::spawn(options);
    if (!child)
        return std::unexpected(start_failure(child.error().kind));

    OutputReader reader(child->take_stdout());
    OutputCollector collector(sink);
    RunOutcome outcome;
    for (;;) {
        const auto pass_end = platform::deadline_after(poll_step);
        if (!reader.ended())
            reader.read_once(pass_end, collector);
        else
            child->wait_for(pass_end);
        collector.flush_if_due();
        if (auto status = child->try_wait()) {
            outcome.end = RunEnd::Finished;
            outcome.exit_code = exit_code_of(*status);
            break;
        }
        if (stop.load()) {
            outcome.end = RunEnd::Stopped;
            break;
        }
        if (Clock::now() >= deadline) {
            outcome.end = RunEnd::TimedOut;
            break;
        }
    }

    // Whatever the command left behind ends now: its group, then anything that moved to a group
    // of its own within the session.
    child->kill_group();
    child->kill_session();
    if (outcome.end != RunEnd::Finished)
        child->wait_for(platform::deadline_after(stop_wait));

    const auto drain_end = platform::deadline_after(drain_time);
    while (!reader.ended() && Clock::now() < drain_end)
        reader.read_once(std::min(drain_end, platform::deadline_after(poll_step)), collector);
    collector.flush_output();

    outcome.output = keep_last_chars(collector.collected());
    outcome.ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    return outcome;  // the shell is reaped as `child` goes
}

}  // namespace qm::code
