// quillomere-run-helper: the parent of one command run's shell, so that the runner can end
// everything the command left behind without scanning every process of the system.
//
//   quillomere-run-helper <shell program> <arguments...>
//
// The runner starts this program as the leader of a new session (with the command's output pipe
// as standard output and error) instead of the shell. It makes itself a child subreaper
// (PR_SET_CHILD_SUBREAPER), so every process the command orphans is handed to it rather than to
// the system's init, starts the shell as its child (in its own session and process group, so the
// runner's kill of that group still reaches the shell), and gives its own copies of the streams up. When the shell has
// ended, or when the runner sends SIGUSR1 (stop or time limit), it kills its children one round at a time until none is
// left: a process killed in one round hands its own children to the helper for the next. It then exits with the shell's
// exit code, or 128 + the signal that ended the shell.
//
// The subreaper setting belongs to this process alone, so the rest of the program (local
// programs, git, the browser) keeps the usual parentage.
//
// Every signal is blocked here except while the helper ends itself: the command cannot stop it
// with a signal that can be blocked (SIGKILL can, and the runner then falls back to its own
// search of the session). A shell that cannot be started (exec fails) ends the helper by SIGUSR2,
// which nothing else can deliver, so the runner can tell it from any exit code of the shell.
//
// A single-threaded plain program without allocation or stdio, linked statically, so that it
// starts in a fraction of the shell's own start time; it starts the shell by vfork and exec.
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Parses the decimal process ids of a /proc/.../children text into `pids`; returns the count.
int parse_pids(const char* text, long length, pid_t* pids, int capacity)
{
    int count = 0;
    pid_t value = 0;
    bool in_number = false;
    for (long i = 0; i <= length; ++i) {
        const char c = i < length ? text[i] : ' ';
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            in_number = true;
        } else if (in_number) {
            if (count < capacity)
                pids[count++] = value;
            value = 0;
            in_number = false;
        }
    }
    return count;
}

// The helper's children now: the shell, and whatever was orphaned below it.
int read_children(pid_t self, pid_t* pids, int capacity)
{
    // "/proc/<self>/task/<self>/children", written without stdio.
    char digits[16];
    int length = 0;
    for (pid_t rest = self; rest > 0 && length < 15; rest /= 10)
        digits[length++] = static_cast<char>('0' + rest % 10);
    char path[64] = "/proc/";
    char* at = path + 6;
    for (int round = 0; round < 2; ++round) {
        for (int i = length; i-- > 0;)
            *at++ = digits[i];
        const char* tail = round == 0 ? "/task/" : "/children";
        while (*tail != '\0')
            *at++ = *tail++;
    }
    *at = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    static char text[65536];
    long got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text + got, sizeof text - 1 - static_cast<std::size_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
        if (got == static_cast<long>(sizeof text - 1))
            break;  // the first ids are enough: the next round reads the rest
    }
    ::close(fd);
    return parse_pids(text, got, pids, capacity);
}

// Kills every child and collects it, round after round, until the helper has none left. When the
// children list cannot be read, the whole group goes, the helper with it: the runner sees the
// helper killed and searches the session itself.
void end_all_children(pid_t self)
{
    static pid_t pids[4096];
    for (;;) {
        const int count = read_children(self, pids, 4096);
        if (count < 0) {
            ::kill(0, SIGKILL);  // no list: the group at least (the helper included)
            return;
        }
        if (count == 0)
            return;
        for (int i = 0; i < count; ++i)
            ::kill(pids[i], SIGKILL);
        for (int i = 0; i < count; ++i) {
            while (::waitpid(pids[i], nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

[[noreturn]] void end_by_signal(int signal_number)
{
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    std::_Exit(126);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 125;
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    const pid_t self = ::getpid();
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        end_by_signal(SIGUSR2);

    // vfork: the helper waits, sharing its memory, until the shell has been started or has
    // failed to start, and learns which from `exec_error`.
    static volatile int exec_error = 0;
    const pid_t shell = ::vfork();
    if (shell < 0)
        end_by_signal(SIGUSR2);
    if (shell == 0) {
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        ::execv(argv[1], argv + 1);
        exec_error = errno == 0 ? -1 : errno;
        ::_exit(127);
    }
    if (exec_error != 0) {
        while (::waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
        }
        end_by_signal(SIGUSR2);
    }

    // The output pipe must end when the command's processes have closed it, not with the helper.
    ::close(0);
    ::close(1);
    ::close(2);

    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    sigaddset(&wanted, SIGUSR1);
    int status = 0;
    bool shell_ended = false;
    for (;;) {
        // Collects the shell alone; orphans that end meanwhile wait for the final rounds.
        const pid_t got = ::waitpid(shell, &status, WNOHANG);
        if (got == shell) {
            shell_ended = true;
            break;
        }
        siginfo_t info;
        const int signal_number = ::sigwaitinfo(&wanted, &info);
        if (signal_number == SIGUSR1)
            break;
    }
    end_all_children(self);
    if (!shell_ended)
        return 128 + SIGKILL;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
