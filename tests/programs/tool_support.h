#pragma once
// Helpers of the local-program tests: a temporary home with the data folder, stored programs
// that run the test tool, and polling.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "programs/records.h"
#include "tests/support/test_support.h"

namespace qm::programs::test {

inline std::string tool_path()
{
    return QM_TEST_TOOL_PATH;
}

inline Json parse(std::string_view text)
{
    return Json::parse(text);
}

inline std::filesystem::path data_dir()
{
    return *platform::resolve_app_data_dir();
}

// A stored program that runs the test tool with the options.
inline Program tool_program(std::string id, std::vector<std::string> args = {}, std::optional<std::vector<Json>> tools = {})
{
    Program p;
    p.id = std::move(id);
    p.name = "Tool " + p.id;
    p.command = tool_path();
    p.args = std::move(args);
    p.tools = std::move(tools);
    return p;
}

// Waits up to the limit for the condition.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The next line read from the pipe, without its line feed; what was read past it stays in
// `buffer` for the next line. Nothing when the pipe ends or the deadline passes first.
inline std::optional<std::string> read_pipe_line(platform::Pipe& pipe, std::string& buffer,
                                                 platform::Deadline deadline = platform::no_deadline)
{
    for (;;) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        char chunk[65536];
        auto got = pipe.read_some(chunk, deadline);
        if (!got || *got == 0)
            return std::nullopt;
        buffer.append(chunk, *got);
    }
}

inline bool process_alive(int pid)
{
    return pid > 0 && ::kill(pid, 0) == 0;
}

inline int read_pid(const std::filesystem::path& file)
{
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return -1;
    const std::string text = qm::test::read_file(file);
    return text.empty() ? -1 : std::stoi(text);
}

inline std::vector<std::string> read_lines(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return lines;
    std::string text = qm::test::read_file(file);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

}  // namespace qm::programs::test
