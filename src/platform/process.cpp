#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/threads.h"

extern char** environ;

namespace qm::platform {

namespace {

// Milliseconds left until the deadline for poll(): -1 waits without limit; rounded up so a wait
// never ends before its deadline.
int poll_timeout(Deadline deadline)
{
    if (deadline == no_deadline)
        return -1;
    auto now = Clock::now();
    if (deadline <= now)
        return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

// Waits for one event on a descriptor: true when it is ready, false at the deadline.
std::expected<bool, IoError> wait_ready(int fd, short events, Deadline deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, poll_timeout(deadline));
        if (r > 0)
            return true;
        if (r == 0) {
            if (deadline != no_deadline && Clock::now() >= deadline)
                return false;
            continue;
        }
        if (errno == EINTR)
            continue;
        return std::unexpected(IoError::failed);
    }
}

// The registry of live children: process ids of children started and not yet reaped. Reaping
// happens under its lock, so kill_all_children never signals an id that has been reaped and
// might have been reused. Spawning holds it too, so a child started while the program quits is
// either killed or not started before the registry is read.
struct Registry {
    std::mutex mutex;
    std::unordered_set<int> pids;
};

Registry& registry()
{
    static Registry* instance = new Registry();  // never destroyed: children may be reaped late
    return *instance;
}

std::optional<ExitStatus> status_from(const siginfo_t& info)
{
    switch (info.si_code) {
    case CLD_EXITED: return ExitStatus{ExitStatus::Kind::exited, info.si_status};
    case CLD_KILLED:
    case CLD_DUMPED: return ExitStatus{ExitStatus::Kind::signaled, info.si_status};
    default: return std::nullopt;  // stopped or continued: still alive
    }
}

// Looks at the child's end without collecting it (the leader stays a zombie, so its id, which is
// also the id of its process group, cannot be reused while we may still signal the group).
std::optional<ExitStatus> peek_exit(int pid)
{
    for (;;) {
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0) {
            if (info.si_pid != pid)
                return std::nullopt;
            return status_from(info);
        }
        if (errno == EINTR)
            continue;
        // ECHILD: somebody else collected it (a SIGCHLD set to be ignored, another waiter).
        return ExitStatus{ExitStatus::Kind::unknown, -1};
    }
}

enum class Collect { yes, already_collected };

// Collects an ended child and takes it out of the registry. A child someone else collected is
// only taken out: its id may already be another child's.
void reap_and_unregister(int pid, Collect collect)
{
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    int status = 0;
    while (collect == Collect::yes && ::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
    reg.pids.erase(pid);
}

// Waits (blocking) until the child ends, without collecting it.
void wait_exit_blocking(int pid)
{
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

void set_nonblocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Moves a descriptor to 3 or above (still close-on-exec), so that dup2 onto 0, 1 or 2 in the
// child never meets the same number, which would keep its close-on-exec flag.
int above_stdio(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

struct PipePair {
    int read_end = -1;
    int write_end = -1;
    ~PipePair()
    {
        if (read_end >= 0)
            ::close(read_end);
        if (write_end >= 0)
            ::close(write_end);
    }
    int take_read() { return std::exchange(read_end, -1); }
    int take_write() { return std::exchange(write_end, -1); }
};

bool make_pipe(PipePair& pair)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pair.read_end = above_stdio(fds[0]);
    pair.write_end = above_stdio(fds[1]);
    return pair.read_end >= 0 && pair.write_end >= 0;
}

SpawnError spawn_error(SpawnErrorKind kind, int error_number, std::string what)
{
    if (error_number != 0) {
        what += ": ";
        what += std::strerror(error_number);
    }
    return SpawnError{kind, error_number, std::move(what)};
}

bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// Checks what can be told before starting, so that the error names the cause: the program file,
// then the working folder, then the texts.
std::optional<SpawnError> check_before_start(const SpawnOptions& options)
{
    const std::string program = options.program.string();
    if (program.empty() || has_nul(program))
        return spawn_error(SpawnErrorKind::not_found, 0, "no program path");
    if (!options.program.is_absolute())
        return spawn_error(SpawnErrorKind::start_failed, 0, "program path is not absolute");
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG)
            return spawn_error(SpawnErrorKind::not_found, e, "program not found");
        if (e == EACCES)
            return spawn_error(SpawnErrorKind::denied, e, "program not accessible");
        return spawn_error(SpawnErrorKind::start_failed, e, "program not readable");
    }
    if (!S_ISREG(st.st_mode))
        return spawn_error(SpawnErrorKind::denied, EACCES, "program is not a regular file");
    if (::access(program.c_str(), X_OK) != 0)
        return spawn_error(SpawnErrorKind::denied, errno, "program not executable");
    if (!options.cwd.empty()) {
        const std::string cwd = options.cwd.string();
        if (has_nul(cwd))
            return spawn_error(SpawnErrorKind::start_failed, 0, "bad working folder");
        struct stat cst {};
        if (::stat(cwd.c_str(), &cst) != 0)
            return spawn_error(SpawnErrorKind::start_failed, errno, "working folder");
        if (!S_ISDIR(cst.st_mode))
            return spawn_error(SpawnErrorKind::start_failed, ENOTDIR, "working folder");
    }
    for (const auto& arg : options.args) {
        if (has_nul(arg))
            return spawn_error(SpawnErrorKind::start_failed, 0, "argument holds a NUL character");
    }
    if (options.env) {
        for (const auto& entry : *options.env) {
            if (has_nul(entry) || entry.find('=') == std::string::npos)
                return spawn_error(SpawnErrorKind::start_failed, 0, "bad environment entry");
        }
    }
    if (options.in == Stdio::merge_with_out || options.out == Stdio::merge_with_out)
        return spawn_error(SpawnErrorKind::start_failed, 0, "only standard error can merge");
    return std::nullopt;
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    SpawnSetup()
    {
        actions_ok = ::posix_spawn_file_actions_init(&actions) == 0;
        attr_ok = ::posix_spawnattr_init(&attr) == 0;
    }
    ~SpawnSetup()
    {
        if (actions_ok)
            ::posix_spawn_file_actions_destroy(&actions);
        if (attr_ok)
            ::posix_spawnattr_destroy(&attr);
    }
};

// The pipe ends this program keeps.
struct ParentEnds {
    int in = -1;  // write end of the child's standard input
    int out = -1;  // read end of its standard output
    int err = -1;  // read end of its standard error
};

struct Started {
    int pid;
    ParentEnds ends;
};

// Starts the process: a new session (so a new process group led by the child), every signal at
// its default action, an empty signal mask, only descriptors 0, 1 and 2 left open. `registered`
// adds the child to the registry under the registry's lock.
std::expected<Started, SpawnError> spawn_with(const SpawnOptions& options, bool registered)
{
    ignore_broken_pipe_signal();
    if (auto error = check_before_start(options))
        return std::unexpected(*error);

    PipePair in_pipe, out_pipe, err_pipe;
    if ((options.in == Stdio::pipe && !make_pipe(in_pipe)) || (options.out == Stdio::pipe && !make_pipe(out_pipe))
        || (options.err == Stdio::pipe && !make_pipe(err_pipe)))
        return std::unexpected(spawn_error(SpawnErrorKind::pipe, errno, "pipe"));

    SpawnSetup setup;
    if (!setup.actions_ok || !setup.attr_ok)
        return std::unexpected(spawn_error(SpawnErrorKind::start_failed, ENOMEM, "spawn set-up"));
    auto* fa = &setup.actions;
    int rc = 0;
    auto add = [&rc](int r) {
        if (rc == 0)
            rc = r;
    };
    switch (options.in) {
    case Stdio::pipe: add(::posix_spawn_file_actions_adddup2(fa, in_pipe.read_end, STDIN_FILENO)); break;
    case Stdio::null: add(::posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0)); break;
    default: break;
    }
    switch (options.out) {
    case Stdio::pipe: add(::posix_spawn_file_actions_adddup2(fa, out_pipe.write_end, STDOUT_FILENO)); break;
    case Stdio::null: add(::posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)); break;
    default: break;
    }
    switch (options.err) {
    case Stdio::pipe: add(::posix_spawn_file_actions_adddup2(fa, err_pipe.write_end, STDERR_FILENO)); break;
    case Stdio::null: add(::posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0)); break;
    case Stdio::merge_with_out: add(::posix_spawn_file_actions_adddup2(fa, STDOUT_FILENO, STDERR_FILENO)); break;
    case Stdio::inherit: break;
    }
    const std::string cwd = options.cwd.string();
    if (!cwd.empty())
        add(::posix_spawn_file_actions_addchdir_np(fa, cwd.c_str()));
    // Descriptors opened elsewhere in the program without close-on-exec must not leak either.
    add(::posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1));

    sigset_t all_default, empty_mask;
    sigfillset(&all_default);
    sigemptyset(&empty_mask);
    add(::posix_spawnattr_setsigdefault(&setup.attr, &all_default));
    add(::posix_spawnattr_setsigmask(&setup.attr, &empty_mask));
    add(::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    if (rc != 0)
        return std::unexpected(spawn_error(SpawnErrorKind::start_failed, rc, "spawn set-up"));

    const std::string program = options.program.string();
    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : options.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (options.env) {
        envp.reserve(options.env->size() + 1);
        for (const auto& entry : *options.env)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    {
        std::unique_lock<std::mutex> lock(registry().mutex, std::defer_lock);
        if (registered)
            lock.lock();
        rc = ::posix_spawn(&pid, program.c_str(), fa, &setup.attr, argv.data(), options.env ? envp.data() : environ);
        if (rc == 0 && registered)
            registry().pids.insert(pid);
    }
    if (rc != 0) {
        if (rc == ENOENT && !cwd.empty() && !std::filesystem::is_directory(options.cwd))
            return std::unexpected(spawn_error(SpawnErrorKind::start_failed, rc, "working folder"));
        if (rc == ENOENT || rc == ENOTDIR)
            return std::unexpected(spawn_error(SpawnErrorKind::not_found, rc, "program not found"));
        if (rc == EACCES || rc == EPERM)
            return std::unexpected(spawn_error(SpawnErrorKind::denied, rc, "program not executable"));
        return std::unexpected(spawn_error(SpawnErrorKind::start_failed, rc, "start"));
    }
    // The child's ends close here with the pairs; ours are handed out.
    return Started{pid, ParentEnds{in_pipe.take_write(), out_pipe.take_read(), err_pipe.take_read()}};
}

}  // namespace

void ignore_broken_pipe_signal()
{
    // Writing to a pipe whose reader has gone must be an error of the write, not the end of the
    // program. Children get the default action back (see spawn_with).
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Deadline deadline_after(std::chrono::milliseconds d)
{
    auto now = Clock::now();
    if (d.count() <= 0)
        return now;
    if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now))
        return no_deadline;
    return now + d;
}

const char* to_string(SpawnErrorKind kind)
{
    switch (kind) {
    case SpawnErrorKind::not_found: return "not_found";
    case SpawnErrorKind::denied: return "denied";
    case SpawnErrorKind::pipe: return "pipe";
    case SpawnErrorKind::start_failed: return "start_failed";
    }
    return "start_failed";
}

const char* to_string(IoError error)
{
    switch (error) {
    case IoError::timed_out: return "timed_out";
    case IoError::broken_pipe: return "broken_pipe";
    case IoError::closed: return "closed";
    case IoError::failed: return "failed";
    }
    return "failed";
}

// ---- Pipe -----------------------------------------------------------------------------------

Pipe::Pipe(int fd) : m_fd(fd)
{
    ignore_broken_pipe_signal();
    if (m_fd >= 0)
        set_nonblocking(m_fd);
}

Pipe::~Pipe()
{
    close();
}

Pipe::Pipe(Pipe&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void Pipe::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::expected<std::size_t, IoError> Pipe::read_some(std::span<char> buffer, Deadline deadline)
{
    if (m_fd < 0)
        return std::unexpected(IoError::closed);
    if (buffer.empty())
        return std::size_t{0};
    for (;;) {
        ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(IoError::failed);
        auto ready = wait_ready(m_fd, POLLIN, deadline);
        if (!ready)
            return std::unexpected(ready.error());
        if (!*ready)
            return std::unexpected(IoError::timed_out);
    }
}

std::expected<void, IoError> Pipe::write_all(std::string_view bytes, Deadline deadline)
{
    if (m_fd < 0)
        return std::unexpected(IoError::closed);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE)
            return std::unexpected(IoError::broken_pipe);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(IoError::failed);
        // Full: wait for room. A reader that goes away shows as POLLERR, and the next write then
        // reports EPIPE.
        auto ready = wait_ready(m_fd, POLLOUT, deadline);
        if (!ready)
            return std::unexpected(ready.error());
        if (!*ready)
            return std::unexpected(IoError::timed_out);
    }
    return {};
}

ReadAllResult read_all(Pipe& pipe, Deadline deadline)
{
    ReadAllResult result;
    char buffer[16384];
    for (;;) {
        auto n = pipe.read_some(buffer, deadline);
        if (!n) {
            result.error = n.error();
            return result;
        }
        if (*n == 0)
            return result;
        result.text.append(buffer, *n);
    }
}

// ---- Child ----------------------------------------------------------------------------------

namespace {

// The session id in a /proc/<pid>/stat text, and whether the process has ended (a zombie): the
// fields after the command name, which is in parentheses and may hold anything, are
// "state ppid pgrp session".
std::optional<std::pair<int, bool>> session_of(const char* stat_path)
{
    int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[512];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4)
        return std::nullopt;
    return std::pair{session, state == 'Z'};
}

// Sends SIGKILL to every running process of the session; returns how many it found.
int kill_in_session(int session)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return 0;
    int found = 0;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        auto info = session_of(path);
        if (!info || info->first != session || info->second)
            continue;
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++found;
    }
    ::closedir(proc);
    return found;
}

}  // namespace

struct Child::State {
    int pid = -1;
    int pidfd = -1;  // readable once the child has ended; -1 when the kernel offers none
    std::mutex mutex;
    std::optional<ExitStatus> status;
    Pipe in, out, err;

    State(int pid_, ParentEnds ends) : pid(pid_), in(ends.in), out(ends.out), err(ends.err)
    {
        // glibc's own wrapper lacks C linkage for C++ in this release; the system call is plain.
        // A pidfd is close-on-exec from the start.
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }

    ~State()
    {
        // The last handle is gone: end whatever the child started, then collect the leader.
        signal_group(SIGKILL);
        bool ended = wait_until(deadline_after(std::chrono::milliseconds(50))).has_value();
        if (pidfd >= 0)
            ::close(pidfd);
        if (ended) {
            bool elsewhere = status && status->kind == ExitStatus::Kind::unknown;
            reap_and_unregister(pid, elsewhere ? Collect::already_collected : Collect::yes);
            return;
        }
        // Not gone yet (a process in uninterruptible sleep ends only when the kernel lets it):
        // collect it in the background rather than block the caller.
        const int p = pid;
        const auto collect = [p] {
            wait_exit_blocking(p);
            reap_and_unregister(p, Collect::yes);
        };
        if (!start_detached_thread("qm-reap-child", collect))
            collect();  // no thread to spare: wait here
    }

    // Signals the child's process group, unless someone else has already collected the leader:
    // its id may then belong to an unrelated process group by now.
    void signal_group(int signal_number)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (status && status->kind == ExitStatus::Kind::unknown)
            return;
        ::kill(-pid, signal_number);
    }

    // Kills the members of the child's session (its id is the leader's, which stays a zombie
    // until reaped, so the id cannot belong to another session meanwhile).
    void kill_session_members()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (status && status->kind == ExitStatus::Kind::unknown)
            return;
        for (int round = 0; round < 16 && kill_in_session(pid) > 0; ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::optional<ExitStatus> poll_now()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!status)
            status = peek_exit(pid);
        return status;
    }

    std::optional<ExitStatus> wait_until(Deadline deadline)
    {
        for (;;) {
            if (auto s = poll_now())
                return s;
            if (deadline != no_deadline && Clock::now() >= deadline)
                return std::nullopt;
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                int r = ::poll(&p, 1, poll_timeout(deadline));
                if (r < 0 && errno != EINTR) {
                    // Fall back to sleeping below.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            } else {
                auto step = std::chrono::milliseconds(5);
                if (deadline != no_deadline)
                    step = std::min(step, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
                std::this_thread::sleep_for(step);
            }
        }
    }
};

int Child::pid() const
{
    return m_state ? m_state->pid : -1;
}

namespace {

Pipe take_pipe(const std::shared_ptr<Child::State>& state, Pipe Child::State::*which)
{
    if (!state)
        return {};
    std::lock_guard<std::mutex> lock(state->mutex);
    return std::move((*state).*which);
}

}  // namespace

Pipe Child::take_stdin()
{
    return take_pipe(m_state, &State::in);
}

Pipe Child::take_stdout()
{
    return take_pipe(m_state, &State::out);
}

Pipe Child::take_stderr()
{
    return take_pipe(m_state, &State::err);
}

void Child::terminate_group()
{
    if (m_state)
        m_state->signal_group(SIGTERM);
}

void Child::kill_group()
{
    if (m_state)
        m_state->signal_group(SIGKILL);
}

void Child::kill_session()
{
    if (m_state)
        m_state->kill_session_members();
}

std::optional<ExitStatus> Child::stop_group(std::chrono::milliseconds grace)
{
    if (!m_state)
        return std::nullopt;
    terminate_group();
    auto status = wait_for(deadline_after(grace));
    // Whether or not the leader ended in time, members that ignore SIGTERM must not outlive it.
    kill_group();
    return status ? status : wait_for(no_deadline);
}

std::optional<ExitStatus> Child::try_wait()
{
    if (!m_state)
        return std::nullopt;
    return m_state->poll_now();
}

std::optional<ExitStatus> Child::wait_for(Deadline deadline)
{
    if (!m_state)
        return std::nullopt;
    return m_state->wait_until(deadline);
}

std::expected<Child, SpawnError> spawn(const SpawnOptions& options)
{
    auto started = spawn_with(options, true);
    if (!started)
        return std::unexpected(started.error());
    return Child(std::make_shared<Child::State>(started->pid, started->ends));
}

std::expected<int, SpawnError> spawn_detached(const SpawnOptions& options)
{
    SpawnOptions detached = options;
    detached.in = detached.out = detached.err = Stdio::null;
    auto started = spawn_with(detached, false);
    if (!started)
        return std::unexpected(started.error());
    int pid = started->pid;
    // It is our child until it ends; collect it then, so no zombie is left while we run.
    // Without a thread to spare, the child is collected when this program ends.
    (void)start_detached_thread("qm-reap-child", [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    return pid;
}

void kill_all_children()
{
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (int pid : reg.pids)
        ::kill(-pid, SIGKILL);
}

std::size_t live_child_count()
{
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.pids.size();
}

// ---- Command search and environment ------------------------------------------------------------

std::vector<std::string> split_search_path(std::string_view value)
{
    std::vector<std::string> folders;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = value.find(':', start);
        if (colon == std::string_view::npos) {
            folders.emplace_back(value.substr(start));
            return folders;
        }
        folders.emplace_back(value.substr(start, colon - start));
        start = colon + 1;
    }
}

namespace {

bool is_executable_file(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> resolve_command(std::string_view command,
                                                     std::optional<std::string_view> path_value,
                                                     const std::filesystem::path& own_cwd)
{
    if (command.empty() || has_nul(command))
        return std::nullopt;
    if (command.find('/') != std::string_view::npos) {
        std::filesystem::path candidate(command);
        if (!candidate.is_absolute())
            candidate = own_cwd / candidate;
        if (!candidate.is_absolute() || !is_executable_file(candidate))
            return std::nullopt;
        return candidate;
    }
    if (!path_value)
        return std::nullopt;
    for (const auto& folder : split_search_path(*path_value)) {
        const std::filesystem::path base(folder);
        if (!base.is_absolute())
            continue;
        auto candidate = base / std::string(command);
        if (is_executable_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string_view> own_search_path()
{
    const char* value = std::getenv("PATH");
    if (!value)
        return std::nullopt;
    return std::string_view(value);
}

std::optional<std::filesystem::path> find_executable(std::string_view command)
{
    std::error_code error;
    std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error)
        cwd.clear();
    return resolve_command(command, own_search_path(), cwd);
}

std::vector<std::string> current_environment()
{
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    return env;
}

namespace {

bool entry_has_name(const std::string& entry, std::string_view name)
{
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

void set_env_entry(std::vector<std::string>& env, std::string_view name, std::string_view value)
{
    std::string entry(name);
    entry += '=';
    entry.append(value);
    bool placed = false;
    for (auto it = env.begin(); it != env.end();) {
        if (!entry_has_name(*it, name)) {
            ++it;
            continue;
        }
        if (placed) {
            it = env.erase(it);
            continue;
        }
        *it = entry;
        placed = true;
        ++it;
    }
    if (!placed)
        env.push_back(std::move(entry));
}

void remove_env_entry(std::vector<std::string>& env, std::string_view name)
{
    std::erase_if(env, [name](const std::string& entry) { return entry_has_name(entry, name); });
}

}  // namespace qm::platform
