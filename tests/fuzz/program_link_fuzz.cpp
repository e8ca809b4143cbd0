// A local program's standard output as the JSON-RPC link reads it. One request is out when the
// program's output (the input) arrives and ends: the request must settle as the reply for it says
// (closed when none came, never waiting out its time limit), the link must end, the program's own
// requests get their answers on its input in order, and the tools-changed notice is noted.
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "core/strict_json.h"
#include "platform/process.h"
#include "programs/link.h"

namespace {

namespace programs = qm::programs;
using namespace std::chrono_literals;

struct PipeEnds {
    int read = -1;
    int write = -1;
};

PipeEnds make_pipe()
{
    int fds[2];
    QM_FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0);
    return {fds[0], fds[1]};
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the link stopped reading: the rest does not matter
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the link writes to the program, read until the link closes it.
std::string read_until_closed(int fd, bool stop_at_first_line)
{
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (stop_at_first_line && text.find('\n') != std::string::npos)
            return text;
    }
}

// What the link must make of the program's output, worked out line by line on its own: the
// answers it writes to the program's requests (in order), the outcome of request 1, and whether
// the tools-changed notification came.
struct Expected {
    std::string answers;
    programs::RequestOutcome outcome;
    bool tools_changed = false;
};

Expected expect(std::string_view output)
{
    Expected expected;
    bool replied = false;
    qm::json::ReadOptions options;
    options.max_depth = programs::max_program_json_depth;
    options.duplicates = qm::json::Duplicates::keep_last;
    while (!output.empty()) {
        const std::size_t feed = output.find('\n');
        const std::string_view line = output.substr(0, feed);
        output.remove_prefix(feed == std::string_view::npos ? output.size() : feed + 1);
        auto value = qm::json::read_json(line, options);
        if (!value || !value->is_object())
            continue;
        const auto method = value->find("method");
        const auto id = value->find("id");
        const bool has_method = method != value->end() && method->is_string();
        if (has_method && id != value->end()) {
            qm::Json answer = {{"jsonrpc", "2.0"}, {"id", *id}};
            if (*method == "ping")
                answer["result"] = qm::Json::object();
            else
                answer["error"] = {{"code", -32601}, {"message", "Not offered"}};
            expected.answers += qm::json::write_compact(answer) + "\n";
            continue;
        }
        if (has_method) {
            expected.tools_changed = expected.tools_changed || *method == "notifications/tools/list_changed";
            continue;
        }
        if (replied || id == value->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() != 1)
            continue;
        replied = true;
        const auto error = value->find("error");
        if (error != value->end()) {
            expected.outcome.kind = programs::RequestOutcome::Kind::error_reply;
            const qm::Json* code = error->is_object() && error->contains("code") ? &error->at("code") : nullptr;
            if (code && code->is_number_integer()
                && (!code->is_number_unsigned() || code->get<std::uint64_t>() <= INT64_MAX))
                expected.outcome.code = code->get<std::int64_t>();
            continue;
        }
        expected.outcome.kind = programs::RequestOutcome::Kind::result;
        const auto result = value->find("result");
        expected.outcome.result = result == value->end() ? qm::Json(nullptr) : *result;
    }
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const PipeEnds to_program = make_pipe();
    const PipeEnds from_program = make_pipe();
    auto link =
        programs::ProgramConnection::open(qm::platform::Pipe(to_program.write), qm::platform::Pipe(from_program.read),
                                          qm::platform::Pipe(), qm::platform::Child());
    QM_FUZZ_CHECK(link != nullptr);

    auto request = std::async(std::launch::async, [&] {
        return programs::send_program_request(*link, "tools/list", qm::Json::object(), 20s);
    });
    // The request is registered once its line has been written.
    const std::string first = read_until_closed(to_program.read, true);
    QM_FUZZ_CHECK(first.find("\"method\":\"tools/list\"") != std::string::npos);
    auto answers = std::async(std::launch::async, [&] { return read_until_closed(to_program.read, false); });

    write_all(from_program.write, output);
    ::close(from_program.write);

    QM_FUZZ_CHECK(request.wait_for(15s) == std::future_status::ready);
    const programs::RequestOutcome outcome = request.get();
    const Expected expected = expect(output);
    QM_FUZZ_CHECK(outcome.kind == expected.outcome.kind);
    QM_FUZZ_CHECK(outcome.code == expected.outcome.code);
    QM_FUZZ_CHECK(outcome.result == expected.outcome.result);
    for (int i = 0; i < 1500 && link->alive(); ++i)
        std::this_thread::sleep_for(10ms);
    QM_FUZZ_CHECK(!link->alive());
    QM_FUZZ_CHECK(programs::send_program_request(*link, "ping", qm::Json::object(), 1s).kind
                  == programs::RequestOutcome::Kind::closed);

    QM_FUZZ_CHECK(link->take_tools_changed() == expected.tools_changed);

    link.reset();  // closes the program's input
    QM_FUZZ_CHECK(answers.wait_for(15s) == std::future_status::ready);
    QM_FUZZ_CHECK(answers.get() == expected.answers);
    ::close(to_program.read);
    return 0;
}
