#include "code/run/command_runner.h"

#include <array>
#include <csignal>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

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

bool is_executable_file(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The per-run helper (run_helper.cpp): beside the program's executable, else where the build put
// it. Empty when neither holds it; the runner then starts the shell itself and searches the
// session for what the command left behind.
const std::filesystem::path& run_helper_path()
{
    static const std::filesystem::path found = [] {
        std::error_code ignored;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ignored);
        if (!exe.empty() && is_executable_file(exe.parent_path() / run_helper_name))
            return exe.parent_path() / run_helper_name;
#ifdef QM_RUN_HELPER_BUILT_AT
        if (is_executable_file(QM_RUN_HELPER_BUILT_AT))
            return std::filesystem::path(QM_RUN_HELPER_BUILT_AT);
#endif
        return std::filesystem::path();
    }();
    return found;
}

// Why the shell could not start, told before the helper starts it (the helper itself can only
// say that it failed).
std::optional<ResultCode> shell_start_problem(const std::filesystem::path& program)
{
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG)
            return ResultCode::not_found;
        return e == EACCES ? ResultCode::denied : ResultCode::start_failed;
    }
    if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
        return ResultCode::denied;
    return std::nullopt;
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

    const std::filesystem::path program = find_program(shell.program);
    if (!program.is_absolute())
        return std::unexpected(ResultCode::not_found);
    // With the helper, the helper is the session's leader and the shell its child.
    const std::filesystem::path& helper = run_helper_path();
    const bool helped = !helper.empty();
    platform::SpawnOptions options;
    if (helped) {
        if (auto problem = shell_start_problem(program))
            return std::unexpected(*problem);
        options.program = helper;
        options.args.push_back(program.string());
    } else {
        options.program = program;
    }
    options.args.insert(options.args.end(), shell.args.begin(), shell.args.end());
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

    // Whatever the command left behind ends now. The helper has ended it already when the shell
    // ended; after a stop or the time limit it is asked to. Without the helper, or when it did not
    // end by itself, the group goes and then anything that moved to a group of its own within
    // the session.
    if (helped && outcome.end != RunEnd::Finished)
        ::kill(child->pid(), SIGUSR1);
    std::optional<platform::ExitStatus> ended;
    if (outcome.end != RunEnd::Finished)
        ended = child->wait_for(platform::deadline_after(stop_wait));
    else
        ended = child->try_wait();
    child->kill_group();
    if (!helped || !ended || !ended->exited())
        child->kill_session();
    if (helped && ended && ended->signaled() && ended->code == SIGUSR2)
        return std::unexpected(ResultCode::start_failed);

    const auto drain_end = platform::deadline_after(drain_time);
    while (!reader.ended() && Clock::now() < drain_end)
        reader.read_once(std::min(drain_end, platform::deadline_after(poll_step)), collector);
    collector.flush_output();

    outcome.output = keep_last_chars(collector.collected());
    outcome.ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    return outcome;  // the shell is reaped as `child` goes
}

}  // namespace qm::code
