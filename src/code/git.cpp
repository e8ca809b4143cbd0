/*
 * Starts git as a child process with fixed leading options and a prepared environment, and
 * collects what it prints. spawn_git builds the command, and run_git drains both output pipes with
 * read_both before it waits. run_git_ok and git_text then narrow the result to the output of a
 * successful run, as trimmed text. git_object_id and git_tool build on git_text, and the split
 * functions parse the NUL-separated output of -z commands.
 */
#include "code/git.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include <poll.h>

#include "code/paths.h"
#include "config/build_settings.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/process.h"

namespace qm::code {

namespace fs = std::filesystem;

namespace {

// These go before the subcommand as -c pairs, so they hold for this run only: paths are printed
// unquoted, no fsmonitor hook or automatic gc runs, and commits are not signed.
const std::array<std::string_view, 8> leading_args = {"-c", "core.quotepath=off", "-c", "core.fsmonitor=false",
                                                      "-c", "gc.auto=0",          "-c", "commit.gpgsign=false"};

// Reads both pipes to their end at once, so git never blocks on a full pipe.
void read_both(platform::Pipe& out, platform::Pipe& err, std::string& out_text, std::string& err_text)
{
    // One 64 KiB buffer serves both pipes, and the loop runs until both are closed.
    std::array<char, 65536> buffer;
    while (out.is_open() || err.is_open()) {
        std::array<pollfd, 2> fds{};
        // Only open pipes are listed, and n counts them, so each fds[i] names a pipe that is still
        // open.
        nfds_t n = 0;
        if (out.is_open())
            fds[n++] = pollfd{out.fd(), POLLIN, 0};
        if (err.is_open())
            fds[n++] = pollfd{err.fd(), POLLIN, 0};
        // There is no timeout, so poll waits until a pipe has data or ends. A signal retries the
        // wait, and any other poll failure stops reading and leaves the pipes as they are.
        if (::poll(fds.data(), n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            platform::Pipe& pipe = fds[i].fd == out.fd() ? out : err;
            std::string& text = &pipe == &out ? out_text : err_text;
            // A zero deadline keeps the read from blocking. timed_out means the pipe had nothing
            // after all and is polled again, while an end of data (0 bytes) or any other error
            // closes that pipe.
            auto got = pipe.read_some(buffer, platform::deadline_after(std::chrono::milliseconds(0)));
            if (got && *got > 0) {
                text.append(buffer.data(), *got);
            } else if (!got && got.error() == platform::IoError::timed_out) {
                continue;
            } else {
                pipe.close();
            }
        }
    }
}

}  // namespace

std::optional<fs::path> find_git()
{
    // A bare name: only the absolute folders of PATH are searched.
    return platform::find_executable("git");
}

std::vector<std::string> git_environment()
{
    std::vector<std::string> env = platform::current_environment();
    // Dropping these keeps an inherited variable from pointing git at a repository or index other
    // than the folder's own.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_PREFIX"})
        platform::remove_env_entry(env, name);
    // No credential prompt can block a run, optional locks are not taken, and every pathspec is
    // read as a literal name.
    platform::set_env_entry(env, "GIT_TERMINAL_PROMPT", "0");
    platform::set_env_entry(env, "GIT_OPTIONAL_LOCKS", "0");
    platform::set_env_entry(env, "GIT_LITERAL_PATHSPECS", "1");
    platform::set_env_entry(env, "GIT_AUTHOR_NAME", "Quillomere");
    platform::set_env_entry(env, "GIT_AUTHOR_EMAIL", build::git_email);
    platform::set_env_entry(env, "GIT_COMMITTER_NAME", "Quillomere");
    platform::set_env_entry(env, "GIT_COMMITTER_EMAIL", build::git_email);
    return env;
}

std::optional<platform::Child> spawn_git(const fs::path& folder, const std::vector<std::string>& args,
                                         platform::Stdio in, platform::Stdio out, platform::Stdio err)
{
    auto git = find_git();
    if (!git)
        return std::nullopt;
    platform::SpawnOptions options;
    options.program = *git;
    // The fixed options go first and the caller's arguments after them, so the options apply to
    // whatever subcommand the caller names.
    options.args.assign(leading_args.begin(), leading_args.end());
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = git_environment();
    options.cwd = folder;
    options.in = in;
    options.out = out;
    options.err = err;
    auto child = platform::spawn(options);
    if (!child)
        return std::nullopt;
    return std::move(*child);
}

std::optional<GitOutput> run_git(const fs::path& folder, const std::vector<std::string>& args)
{
    // Standard input is null, so git never waits for input. Both outputs are read to their end
    // before the wait, because a full pipe could keep git from exiting.
    auto child = spawn_git(folder, args, platform::Stdio::null, platform::Stdio::pipe, platform::Stdio::pipe);
    if (!child)
        return std::nullopt;
    platform::Pipe out = child->take_stdout();
    platform::Pipe err = child->take_stderr();
    GitOutput output;
    std::string err_text;
    read_both(out, err, output.out, err_text);
    auto status = child->wait_for();
    output.stderr_empty = err_text.empty();
    // A run that was killed by a signal, or whose wait failed, reports -1.
    output.code = status && status->exited() ? status->code : -1;
    return output;
}

std::optional<std::string> run_git_ok(const fs::path& folder, const std::vector<std::string>& args)
{
    auto output = run_git(folder, args);
    if (!output || output->code != 0)
        return std::nullopt;
    return std::move(output->out);
}

std::optional<std::string> git_text(const fs::path& folder, const std::vector<std::string>& args)
{
    auto out = run_git_ok(folder, args);
    if (!out)
        return std::nullopt;
    // Trimming drops git's final line feed, so "rev-parse" yields the bare id.
    return trim_white_space(to_valid_utf8(*out));
}

bool is_object_id(const std::optional<std::string>& text)
{
    // An empty optional, any length other than 40 or 64, and upper-case digits are all refused.
    if (!text || (text->size() != 40 && text->size() != 64))
        return false;
    return std::all_of(text->begin(), text->end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> git_object_id(const fs::path& folder, const std::string& revision)
{
    // With --verify and -q, a revision that does not resolve makes git exit quietly with a nonzero
    // code, which gives none here.
    auto id = git_text(folder, {"rev-parse", "--verify", "-q", revision});
    if (!is_object_id(id))
        return std::nullopt;
    return id;
}

bool has_git_dir(const fs::path& folder)
{
    // The result is true only when the status query reports no error, so a missing entry, or one
    // that cannot be examined, counts as no repository.
    std::error_code ec;
    (void)fs::status(folder / ".git", ec);
    return !ec;
}

Json git_tool(const fs::path& folder)
{
    Json info = Json::object();
    if (!has_git_dir(folder)) {
        info["repo"] = false;
        info["remote"] = false;
        info["branch"] = nullptr;
        return info;
    }
    // The two queries are independent: "remote" prints nothing when no remote is set, and
    // symbolic-ref fails on a detached HEAD, which gives a null branch.
    auto remote = git_text(folder, {"remote"});
    auto branch = git_text(folder, {"symbolic-ref", "--short", "-q", "HEAD"});
    info["repo"] = true;
    info["remote"] = remote && !remote->empty();
    if (branch && !branch->empty())
        info["branch"] = *branch;
    else
        info["branch"] = nullptr;
    return info;
}

std::vector<std::string> split_nul_entries(std::string_view bytes)
{
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < bytes.size()) {
        // Pieces are cut at each NUL, and a trailing NUL or two NULs in a row add no empty piece,
        // so "a\0\0b\0" gives "a" and "b".
        std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        if (end > start)
            entries.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

std::set<std::string> split_nul_set(std::string_view bytes)
{
    auto entries = split_nul_entries(bytes);
    return std::set<std::string>(entries.begin(), entries.end());
}

std::map<std::string, char> split_nul_list(std::string_view bytes)
{
    auto entries = split_nul_entries(bytes);
    std::map<std::string, char> status;
    // Entries are taken in pairs, status then path, and keyed by path with the status's first
    // letter. "M\0a.txt\0A\0b.txt\0" gives a.txt 'M' and b.txt 'A', and an unpaired last entry is
    // ignored.
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2)
        status[entries[i + 1]] = entries[i][0];
    return status;
}

}  // namespace qm::code
