// Opening a file for reading only when it is a regular file: each kind of entry through each way
// of reaching it, with /proc and, in a mount namespace without it, by the fallback.
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/folder_handle.h"
#include "tests/support/test_support.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// Every answer of the openers for every kind of entry, a line each: the bytes read or the errno's name.
std::string answers(int folder)
{
    const std::pair<const char*, std::function<std::expected<Fd, int>(std::string_view)>> openers[] = {
        {"below", [&](std::string_view p) { return open_regular_below(folder, p); }},
        {"below nofollow", [&](std::string_view p) { return open_regular_below(folder, p, O_NOFOLLOW); }},
        {"walk", [&](std::string_view p) { return open_regular_below_by_walk(folder, p); }},
        {"at", [&](std::string_view p) { return open_regular_at(folder, p); }},
    };
    std::string out;
    for (const auto& [label, open] : openers) {
        for (const char* name : {"f.txt", "sub", "pipe", "sock", "to_f", "none"}) {
            auto file = open(name);
            out += std::string(label) + " " + name + ": ";
            out += file ? read_open_file(file->get()).value_or("unread") : ::strerrorname_np(file.error());
            out += '\n';
        }
    }
    return out;
}

TEST(OpenRegular, OnlyARegularFileIsOpened)
{
    test::TempDir dir;
    test::write_file(dir.path() / "f.txt", "inside");
    fs::create_directory(dir.path() / "sub");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    fs::create_symlink("f.txt", dir.path() / "to_f");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = (dir.path() / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto folder = open_folder(dir.path());
    ASSERT_TRUE(folder);

    // The kernel's resolution follows a link that stays below the folder; the walk follows none.
    const std::string expected = "below f.txt: inside\nbelow sub: EISDIR\nbelow pipe: ENXIO\nbelow sock: ENXIO\n"
                                 "below to_f: inside\nbelow none: ENOENT\n"
                                 "below nofollow f.txt: inside\nbelow nofollow sub: EISDIR\n"
                                 "below nofollow pipe: ENXIO\nbelow nofollow sock: ENXIO\n"
                                 "below nofollow to_f: ELOOP\nbelow nofollow none: ENOENT\n"
                                 "walk f.txt: inside\nwalk sub: EISDIR\nwalk pipe: ENXIO\nwalk sock: ENXIO\n"
                                 "walk to_f: ELOOP\nwalk none: ENOENT\n"
                                 "at f.txt: inside\nat sub: EISDIR\nat pipe: ENXIO\nat sock: ENXIO\n"
                                 "at to_f: inside\nat none: ENOENT\n";
    EXPECT_EQ(answers(folder->get()), expected);

    // Without /proc (unmounted in a mount namespace of a child) the fallback gives the same answers.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        std::string text = "no namespace";
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::umount2("/proc", MNT_DETACH) == 0)
            text = ::access("/proc/self/fd", F_OK) == 0 ? "proc still there" : answers(folder->get());
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(report[0]);
    ::waitpid(pid, nullptr, 0);
    ::close(sock);
    if (text == "no namespace")
        GTEST_SKIP() << "no mount namespace without /proc here (needs root)";
    EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace qm::platform
