// A small program the process tests start to look at what a child receives: its open
// descriptors, environment, working folder, signal state and session.
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fds") {
        // Probing with fcntl opens nothing itself, so the list is exactly what we were given.
        for (int fd = 0; fd < 4096; ++fd) {
            if (fcntl(fd, F_GETFD) != -1)
                std::printf("%d\n", fd);
        }
        return 0;
    }
    if (mode == "env") {
        for (char** e = environ; *e != nullptr; ++e)
            std::printf("%s\n", *e);
        return 0;
    }
    if (mode == "cwd") {
        char buf[4096];
        if (getcwd(buf, sizeof buf) == nullptr)
            return 2;
        std::printf("%s\n", buf);
        return 0;
    }
    if (mode == "signals") {
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        int blocked = 0;
        int ignored = 0;
        for (int s = 1; s < NSIG; ++s) {
            if (sigismember(&mask, s) == 1)
                ++blocked;
            struct sigaction sa {};
            if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
                ++ignored;
        }
        pid_t pid = getpid();
        std::printf("blocked=%d ignored=%d session_leader=%d group_leader=%d\n", blocked, ignored,
                    getsid(0) == pid ? 1 : 0, getpgid(0) == pid ? 1 : 0);
        return 0;
    }
    if (mode == "args") {
        for (int i = 2; i < argc; ++i)
            std::printf("[%s]\n", argv[i]);
        return 0;
    }
    std::fprintf(stderr, "unknown mode\n");
    return 64;
}
