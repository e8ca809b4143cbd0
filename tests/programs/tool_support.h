#pragma once
// Helpers of the local-program tests: the data folder, drafts, stored programs that run the
// test tool, and reading what they write.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "programs/records.h"
#include "tests/support/test_support.h"

namespace qm::programs::test {

using qm::test::eventually;
using qm::test::process_alive;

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

// A draft as a page sends it.
inline Draft draft(std::string name, std::string command, std::vector<std::string> args = {}, Settings env = {})
{
    return Draft{std::move(name), std::move(command), std::move(args), std::move(env)};
}

// A stored program that runs the test tool with the options.
inline Program tool_program(std::string id, std::vector<std::string> args = {},
                            std::optional<std::vector<Json>> tools = {})
{
    Program p;
    p.id = std::move(id);
    p.name = "Tool " + p.id;
    p.command = tool_path();
    p.args = std::move(args);
    p.tools = std::move(tools);
    return p;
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

inline int read_pid(const std::filesystem::path& file)
{
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return -1;
    const std::string text = qm::test::read_file(file);
    return text.empty() ? -1 : std::stoi(text);
}

// The lines a program has written whole: a log it is still writing may end in half a line.
inline std::vector<std::string> read_lines(const std::filesystem::path& file)
{
    return qm::test::read_lines(file, qm::test::LastLine::skip_unfinished);
}

}  // namespace qm::programs::test
