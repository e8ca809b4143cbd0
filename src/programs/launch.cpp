/*
 * Starts a stored program and completes the protocol handshake. It finds the executable, builds
 * the environment, spawns the process with three pipes and opens a connection on them. It then
 * sends "initialize" and, after a result, the "initialized" notification. When a step after the
 * spawn fails, the process group is killed or the link stopped before `start_failed` is returned.
 */
#include "programs/launch.h"

#include "config/app_context.h"
#include "platform/process.h"

namespace qm::programs {

namespace fs = std::filesystem;

std::optional<std::string> build_child_path(const fs::path& executable)
{
    std::vector<std::string> folders;
    // The executable's own folder comes first, so tools next to it are found before those in our
    // PATH.
    if (executable.has_parent_path())
        folders.push_back(executable.parent_path().string());
    if (auto own = platform::own_search_path()) {
        for (std::string& folder : platform::split_search_path(*own))
            folders.push_back(std::move(folder));
    }
    std::string joined;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // A PATH value has no quoting: a folder holding the separator cannot be written.
        if (folders[i].find(':') != std::string::npos)
            return std::nullopt;
        if (i)
            joined.push_back(':');
        joined += folders[i];
    }
    return joined;
}

std::vector<std::string> build_child_environment(const fs::path& executable, const Settings& env)
{
    std::vector<std::string> out = platform::current_environment();
    if (auto path = build_child_path(executable))
        platform::set_env_entry(out, "PATH", *path);
    // The program's settings are applied after PATH, so a PATH among them replaces the built one.
    for (const auto& [name, value] : env)
        platform::set_env_entry(out, name, value);
    return out;
}

std::expected<Link, ResultCode> start_program(const Program& program, const fs::path& working_folder,
                                              std::chrono::milliseconds init_limit)
{
    auto executable = platform::find_executable(program.command);
    if (!executable)
        return std::unexpected(ResultCode::not_found);

    platform::SpawnOptions options;
    options.program = *executable;
    options.args = program.args;
    options.env = build_child_environment(*executable, program.env);
    options.cwd = working_folder;
    options.in = platform::Stdio::pipe;
    options.out = platform::Stdio::pipe;
    options.err = platform::Stdio::pipe;
    auto child = platform::spawn(options);
    if (!child)
        return std::unexpected(ResultCode::start_failed);
    platform::Pipe in = child->take_stdin();
    platform::Pipe out = child->take_stdout();
    platform::Pipe err = child->take_stderr();
    // A missing pipe leaves the child unusable, so its whole group is killed.
    if (!in.is_open() || !out.is_open() || !err.is_open()) {
        child->kill_group();
        return std::unexpected(ResultCode::start_failed);
    }
    Link link = ProgramConnection::open(std::move(in), std::move(out), std::move(err), *child);
    if (!link) {
        child->kill_group();
        return std::unexpected(ResultCode::start_failed);
    }

    Json client = Json::object();
    client["name"] = config::product_name;
    client["version"] = config::app_version_text;
    Json params = Json::object();
    params["protocolVersion"] = "2025-06-18";
    params["capabilities"] = Json::object();
    params["clientInfo"] = std::move(client);
    // Any outcome other than a result, such as an error reply or the time limit (60 seconds by
    // default) passing, ends the start.
    auto init = send_program_request(*link, "initialize", std::move(params), init_limit);
    if (init.kind != RequestOutcome::Kind::result) {
        stop_program(*link);
        return std::unexpected(ResultCode::start_failed);
    }
    Json initialized = Json::object();
    initialized["jsonrpc"] = "2.0";
    initialized["method"] = "notifications/initialized";
    // The notification has no id and is written as a single line without waiting for a reply; it
    // is sent only after "initialize" returned a result.
    if (!write_program_line(*link, initialized)) {
        stop_program(*link);
        return std::unexpected(ResultCode::start_failed);
    }
    return link;
}

}  // namespace qm::programs
