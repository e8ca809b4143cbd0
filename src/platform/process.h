#pragma once
// Child processes started without a shell: an absolute program path, its argument list, an
// explicit environment and working folder, and up to three pipes. Every child gets a new session
// and process group, so "kill everything it started" is one signal to the group.
//
// Threads: every function here may be called from any thread, and many threads may start and
// wait on children at once. A `Child` is shared by handle (copies refer to one process); its
// pipes are taken out with take_stdin/take_stdout/take_stderr and each `Pipe` is then used by
// one thread at a time (typically the writer and a reader thread). Killing the group is the way
// to wake a reader that waits on a child's output: the reader then sees the end of data.
//
// Descriptors: every descriptor this layer makes is close-on-exec, and a child receives only its
// standard input, output and error (0, 1, 2). SIGPIPE is ignored in this program (from
// `ignore_broken_pipe_signal`, which the first spawn and the first `Pipe` call too), so writing to
// a pipe whose reader died gives `IoError::broken_pipe`; children start with every signal at its
// default action and an empty signal mask.
//
// Lifetime: a live child is in a registry until it has been reaped, so `kill_all_children()` can
// end them all when the program quits. When the last handle of a `Child` goes, its process group
// is killed (SIGKILL) and the child is reaped, in the background if it takes a moment. The leader
// is reaped only then, so its process-group id cannot be reused while a handle exists.
// A program started with `spawn_detached` is not tracked: it outlives this program.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// Waits without a time limit.
inline constexpr Deadline no_deadline = Deadline::max();
// A deadline `d` from now (saturating, so a huge duration means no limit).
Deadline deadline_after(std::chrono::milliseconds d);

// What a standard stream of the child is connected to.
enum class Stdio {
    null,  // /dev/null: end of data at once for input, output thrown away
    pipe,  // a new pipe to this program (take it with take_stdin/take_stdout/take_stderr)
    inherit,  // this program's own stream
    merge_with_out,  // standard error only: the same place as standard output (one pipe, interleaved)
};

struct SpawnOptions {
    std::filesystem::path program{};  // absolute path of an executable; never searched
    std::vector<std::string> args{};  // the arguments after argv[0], each one argument
    std::optional<std::vector<std::string>> env{};  // "NAME=value" entries; nullopt inherits ours
    std::filesystem::path cwd{};  // working folder; empty keeps ours
    Stdio in = Stdio::null;
    Stdio out = Stdio::null;
    Stdio err = Stdio::null;
};

enum class SpawnErrorKind {
    not_found,  // the program file does not exist
    denied,  // it exists but is not an executable regular file we may run
    pipe,  // a pipe could not be made
    start_failed,  // anything else: a bad working folder, a NUL in an argument, no resources
};

struct SpawnError {
    SpawnErrorKind kind;
    int error_number = 0;  // errno of the failing step, 0 when none
    std::string message;  // short English description, safe to log (holds no argument text)
};

const char* to_string(SpawnErrorKind kind);

// How a child ended.
struct ExitStatus {
    // unknown: it has ended, but someone else collected its status (so the code cannot be read).
    enum class Kind { exited, signaled, unknown };
    Kind kind = Kind::exited;
    int code = 0;  // the exit code (0..255), the signal number, or -1 when unknown

    bool exited() const { return kind == Kind::exited; }
    bool signaled() const { return kind == Kind::signaled; }
    bool success() const { return exited() && code == 0; }
};

enum class IoError {
    timed_out,  // the deadline passed first
    broken_pipe,  // writing: the reading end is closed (the child died or closed its input)
    closed,  // the pipe was already closed on this side, or was never made
    failed,  // any other error of the system
};

const char* to_string(IoError error);

// One end of a pipe to a child, owned. Not shared between threads at once. Closed on destruction.
class Pipe {
public:
    Pipe() = default;
    explicit Pipe(int fd);  // takes ownership; sets the descriptor non-blocking
    ~Pipe();
    Pipe(Pipe&& other) noexcept;
    Pipe& operator=(Pipe&& other) noexcept;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool is_open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Reads what is available, at most buffer.size() bytes, waiting until the deadline for the
    // first byte. 0 means the end of data (every writer has closed its end).
    [[nodiscard]] std::expected<std::size_t, IoError> read_some(std::span<char> buffer,
                                                                Deadline deadline = no_deadline);
    // Writes all bytes, waiting for room until the deadline. A reader that died gives broken_pipe.
    // On a time-out some of the bytes may have been written.
    [[nodiscard]] std::expected<void, IoError> write_all(std::string_view bytes, Deadline deadline = no_deadline);
    void close();

private:
    int m_fd = -1;
};

// Reads until the end of data or the deadline; what was read so far comes back either way in
// `text`, with `error` set when the read stopped early.
struct ReadAllResult {
    std::string text;
    std::optional<IoError> error;
};
ReadAllResult read_all(Pipe& pipe, Deadline deadline = no_deadline);

class Child {
public:
    Child() = default;  // no process

    bool valid() const { return static_cast<bool>(m_state); }
    int pid() const;  // also the id of its process group and session

    // The pipes made for Stdio::pipe, handed out once each; an empty `Pipe` afterwards.
    Pipe take_stdin();
    Pipe take_stdout();
    Pipe take_stderr();

    // Sends SIGTERM or SIGKILL to the child's whole process group. Errors are ignored (a group
    // that has already ended is no error).
    void terminate_group();
    void kill_group();
    // SIGTERM to the group; if the child has not ended by the grace, SIGKILL to the group; then
    // waits for the child to end. Returns how it ended (nullopt only if waiting failed).
    std::optional<ExitStatus> stop_group(std::chrono::milliseconds grace);

    // How the child ended, or nullopt while it still runs. Does not block.
    std::optional<ExitStatus> try_wait();
    // Waits until the child ends or the deadline passes. nullopt: still running at the deadline.
    std::optional<ExitStatus> wait_for(Deadline deadline = no_deadline);

    struct State;  // internal

private:
    friend std::expected<Child, SpawnError> spawn(const SpawnOptions& options);
    explicit Child(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// Sets SIGPIPE to be ignored in this whole program (once; later calls do nothing), so that a
// write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the program.
// Meant for start-up, before anything writes; children still start with the default action.
void ignore_broken_pipe_signal();

// Starts a child. The program path must be absolute (see `resolve_command` for names).
[[nodiscard]] std::expected<Child, SpawnError> spawn(const SpawnOptions& options);

// Starts a program that is not this program's child in any lasting sense: its own session,
// standard streams on /dev/null (the `in`, `out` and `err` of the options are ignored), not in
// the registry, reaped in the background if it ends while we run, left running when we quit.
// Returns its process id.
[[nodiscard]] std::expected<int, SpawnError> spawn_detached(const SpawnOptions& options);

// Sends SIGKILL to the process group of every registered child. For quitting.
void kill_all_children();
// The number of children in the registry (started and not yet reaped).
std::size_t live_child_count();

// Splits a PATH value at ':' into folders, empty entries kept (an empty entry means the current
// folder, as POSIX shells read it).
std::vector<std::string> split_search_path(std::string_view value);

// Finds the program to start for a command:
// - a command holding '/' is a path: absolute as it stands, else taken relative to `own_cwd`
//   (this program's own working folder, never the child's; nothing when that is empty); no PATH
//   search;
// - a bare name is looked up in each absolute folder of `path_value` in order (an absent PATH
//   gives no folders). An empty or relative entry is passed over: it would find whatever the
//   folder the program happened to be started in holds.
// A candidate is kept only when it is a regular file (links followed) that we may execute. The
// result is an absolute path, or nullopt when nothing fits (also for an empty command).
std::optional<std::filesystem::path> resolve_command(std::string_view command,
                                                     std::optional<std::string_view> path_value,
                                                     const std::filesystem::path& own_cwd);

// This program's PATH, read at every call; nothing when it is unset.
std::optional<std::string_view> own_search_path();
// resolve_command with this program's PATH and working folder: the one lookup of programs by
// name. A working folder that cannot be read makes a relative path find nothing.
std::optional<std::filesystem::path> find_executable(std::string_view command);

// This program's environment as "NAME=value" entries, and a copy with one variable set (replaced
// when present; names compare exactly, as on POSIX) or removed.
std::vector<std::string> current_environment();
void set_env_entry(std::vector<std::string>& env, std::string_view name, std::string_view value);
void remove_env_entry(std::vector<std::string>& env, std::string_view name);

}  // namespace qm::platform
