#pragma once
// The one way git is started: found by us on the absolute folders of PATH and started by its
// absolute path (never from the picked folder), with fixed options and environment, its
// arguments as a list (paths always after "--", read literally). Also the "git" tool and the
// reading of git's NUL-separated lists.
//
// Threads: any thread; run_git blocks the caller until git ends.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/process.h"

namespace qm::code {

struct GitOutput {
    std::string out;  // standard output, bytes
    int code = -1;  // exit code; -1 when git did not exit normally
    bool stderr_empty = true;
};

// git's absolute path: the first executable "git" in an absolute folder of PATH.
std::optional<std::filesystem::path> find_git();
// The environment every git run gets: ours, less GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE and
// GIT_PREFIX, with prompts, optional locks and pathspec magic off and a fixed identity.
std::vector<std::string> git_environment();

// Starts git in the folder with the fixed options and environment and the given standard
// streams; the caller reads its pipes and waits for it. None when it cannot be started.
[[nodiscard]] std::optional<platform::Child> spawn_git(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& args, platform::Stdio in,
                                                       platform::Stdio out, platform::Stdio err);
// Runs git in the folder to its end; none when it cannot be started.
[[nodiscard]] std::optional<GitOutput> run_git(const std::filesystem::path& folder,
                                               const std::vector<std::string>& args);
// Standard output when git exited with 0.
[[nodiscard]] std::optional<std::string> run_git_ok(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& args);
// run_git_ok as text (invalid UTF-8 replaced), white space trimmed.
[[nodiscard]] std::optional<std::string> git_text(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& args);

// A git object id: 40 (SHA-1) or 64 (SHA-256) lower-case hexadecimal digits. A revision read
// from a checkpoint manifest is passed to git only in this form, so it can never read as an option.
bool is_object_id(const std::optional<std::string>& text);
// The object id a revision names ("rev-parse --verify -q"), only when git answers one.
[[nodiscard]] std::optional<std::string> git_object_id(const std::filesystem::path& folder,
                                                       const std::string& revision);

// The folder holds a ".git" entry (a file or a folder).
bool has_git_dir(const std::filesystem::path& folder);
// The "git" tool: {"repo", "remote", "branch"}. Never fails.
Json git_tool(const std::filesystem::path& folder);

// The pieces between NUL bytes, empty ones dropped, as bytes: names are never converted here
// (the callers refuse names that are not UTF-8 where they act on them).
std::vector<std::string> split_nul_entries(std::string_view bytes);
// The same as a set: distinct texts in byte order.
std::set<std::string> split_nul_set(std::string_view bytes);
// "--name-status -z" output: path to status letter, in byte order; a later pair wins.
std::map<std::string, char> split_nul_list(std::string_view bytes);

}  // namespace qm::code
