/*
 * Supplies the accounts that tests run code under, and a way to run code as one of them. Under
 * root, test_accounts creates the shared group and the two system accounts once per process
 * through groupadd and useradd, then looks all three up on every call. Otherwise it hands back the
 * current effective user alone. run_as forks, moves the child onto the given user's ids and group
 * list, runs the work there and carries its text back through a pipe, so the parent's own ids
 * never change. open_to_everyone widens folder permissions so such a child can reach the folder.
 */
#include "as_user.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::test {

namespace {

constexpr const char* user_name = "qmtest";
constexpr const char* peer_name = "qmpeer";
constexpr const char* group_name = "qmshare";

// Looks the name up in the password database and keeps the account's primary group; empty when no
// such account exists.
std::optional<TestUser> find_user(const char* name)
{
    const passwd* entry = ::getpwnam(name);
    if (!entry)
        return std::nullopt;
    return TestUser{entry->pw_uid, entry->pw_gid, name};
}

std::optional<gid_t> find_group(const char* name)
{
    const group* entry = ::getgrnam(name);
    if (!entry)
        return std::nullopt;
    return entry->gr_gid;
}

// Discards both output streams of the command and counts only a zero status from system() as
// success.
bool run_quietly(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Makes the group and both accounts (system accounts without a home) when missing.
bool make_accounts()
{
    // The group comes first so that useradd -G can name it. A group or account that already exists
    // is left as it is, so a repeated run adds nothing.
    if (!find_group(group_name) && !run_quietly(std::string("groupadd ") + group_name))
        return false;
    for (const char* name : {user_name, peer_name}) {
        if (!find_user(name)
            && !run_quietly(std::string("useradd --system --no-create-home --user-group --shell /usr/sbin/nologin -G ")
                            + group_name + " " + name))
            return false;
    }
    return true;
}

}  // namespace

bool running_as_root()
{
    return ::geteuid() == 0;
}

std::optional<TestAccounts> test_accounts(std::string* why_not)
{
    // An ordinary user cannot make accounts, so the caller itself stands in as the program's user,
    // with no peer and no shared group. A missing passwd entry gives the name "self".
    if (!running_as_root()) {
        const passwd* entry = ::getpwuid(::geteuid());
        return TestAccounts{TestUser{::geteuid(), ::getegid(), entry ? entry->pw_name : "self"}, std::nullopt,
                            std::nullopt};
    }
    // call_once limits account creation to one attempt per process, even across threads. The
    // lookups below still run on every call, so an account that has gone missing is reported as a
    // failure.
    static std::once_flag made;
    static bool ok = false;
    std::call_once(made, [] { ok = make_accounts(); });
    auto user = find_user(user_name);
    auto peer = find_user(peer_name);
    auto group = find_group(group_name);
    if (!ok || !user || !peer || !group) {
        if (why_not)
            *why_not = "cannot make the test accounts (groupadd/useradd failed)";
        return std::nullopt;
    }
    return TestAccounts{*user, peer, group};
}

std::string run_as(const TestUser& user, const std::function<std::string()>& work)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return "child failed: pipe";
    const pid_t child = ::fork();
    if (child < 0)
        return "child failed: fork";
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string answer;
        try {
            // Already being the user, as on the non-root path, leaves the ids alone. Otherwise
            // setgroups and setgid must come before setuid, because once the uid is dropped the
            // process may no longer change its groups.
            if (::geteuid() != user.uid) {
                std::vector<gid_t> groups{user.gid};
                if (auto shared = find_group(group_name))
                    groups.push_back(*shared);
                if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.gid) != 0
                    || ::setuid(user.uid) != 0)
                    answer = "child failed: cannot take the user's ids";
            }
            if (answer.empty())
                answer = work();
        } catch (const std::exception& error) {
            answer = std::string("child failed: ") + error.what();
        } catch (...) {
            answer = "child failed: exception";
        }
        // A partial write continues from where it stopped; a failed write ends the text early.
        std::size_t done = 0;
        while (done < answer.size()) {
            const ssize_t wrote = ::write(pipe_fds[1], answer.data() + done, answer.size() - done);
            if (wrote <= 0)
                break;
            done += static_cast<std::size_t>(wrote);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Reads until end of file. End of file comes only after the child exits, and only because the
    // parent closed its own write end above.
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // Reaps the child, retrying whenever a signal interrupts the wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The child always exits with 0, so any other status means it ended abnormally, for example by
    // a crash inside work. The text carries the signal number, or 0 when no signal ended it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return answer;
}

void open_to_everyone(const std::filesystem::path& folder)
{
    // Walks from the folder up through each parent, stopping before the root. Each step adds read
    // and search for others to the existing mode bits. A path that cannot be stat'ed is skipped,
    // and a failed chmod is ignored.
    for (std::filesystem::path at = folder; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0)
            (void)::chmod(at.c_str(), (info.st_mode & 07777) | S_IROTH | S_IXOTH);
    }
}

}  // namespace qm::test
