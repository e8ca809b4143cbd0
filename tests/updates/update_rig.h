#pragma once
// Test rig for the updater: a local HTTPS server (update_server.py) with its own certificate
// authority, packages signed by Debian's minisign tool with the test keys, and a fake installer
// that records how it was started. Header-only; used by the update test suites.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace qm::test {

namespace fs = std::filesystem;

// A text's bytes, and their standard Base64.
inline std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string base64_of(std::string_view bytes)
{
    return encode_base64(bytes_of(bytes), Base64Variant::standard);
}

// The local update server, started in its own folder; stopped (and reaped) on destruction.
class UpdateServer {
public:
    explicit UpdateServer(fs::path folder) : m_folder(std::move(folder))
    {
        fs::create_directories(m_folder);
        write_file(m_folder / "routes.json", "{}");
        int out[2];
        int in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_stdin = in[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        std::string script = (source_dir() / "updates/update_server.py").string();
        std::string dir = m_folder.string();
        std::vector<char*> argv{const_cast<char*>("python3"), script.data(), dir.data(), nullptr};
        int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("python3 did not start");
        }
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        if (!line.starts_with("port "))
            throw std::runtime_error("the update server did not start");
        m_port = std::stoi(line.substr(5));
    }
    ~UpdateServer()
    {
        ::close(m_stdin);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    fs::path ca_file() const { return m_folder / "ca.pem"; }
    const fs::path& folder() const { return m_folder; }

    void set_routes(const nlohmann::json& routes)
    {
        write_file(m_folder / "routes.tmp", routes.dump());
        fs::rename(m_folder / "routes.tmp", m_folder / "routes.json");
    }
    std::vector<std::string> requests() const { return read_lines(m_folder / "requests.log"); }
    void clear_requests() { fs::remove(m_folder / "requests.log"); }

private:
    fs::path m_folder;
    pid_t m_pid = 0;
    int m_stdin = -1;  // the server ends when this closes, also when the test dies
    int m_port = 0;
};

// Signs a file with minisign and answers the Base64 of the whole signature file, the form the
// update endpoint announces. No trusted comment given: minisign's default (no version in it).
inline std::string minisign_signature(const fs::path& file, const std::string& key_name,
                                      const std::string& trusted_comment, bool legacy = false)
{
    fs::path key = source_dir() / "keys" / key_name;
    fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    std::string command = "minisign -S -s '" + key.string() + "' -m '" + file.string() + "' -x '" + sig.string() + "'"
        + (legacy ? " -l" : "") + (trusted_comment.empty() ? "" : " -t '" + trusted_comment + "'")
        + " </dev/null >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("minisign failed");
    return base64_of(read_file(sig));
}

}  // namespace qm::test
