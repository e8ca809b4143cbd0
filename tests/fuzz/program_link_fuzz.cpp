// A local program's standard output as the JSON-RPC link reads it. One request is out when the
// program's output (the input) arrives and ends: the request must settle (never wait out its
// time limit), the link must end, and the program's own requests get answers on its input.
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const PipeEnds to_program = make_pipe();
    const PipeEnds from_program = make_pipe();
    auto link = programs::ProgramConnection::open(qm::platform::Pipe(to_program.write),
                                                  qm::platform::Pipe(from_program.read), qm::platform::Pipe(),
                                                  qm::platform::Child());
    QM_FUZZ_CHECK(link != nullptr);

    auto request = std::async(std::launch::async, [&] {
        return programs::send_program_request(*link, "tools/list", programs::Json::object(), 20s);
    });
    // The request is registered once its line has been written.
    const std::string first = read_until_closed(to_program.read, true);
    QM_FUZZ_CHECK(first.find("\"method\":\"tools/list\"") != std::string::npos);
    auto answers = std::async(std::launch::async, [&] { return read_until_closed(to_program.read, false); });

    write_all(from_program.write, output);
    ::close(from_program.write);

    QM_FUZZ_CHECK(request.wait_for(15s) == std::future_status::ready);
    const programs::RequestOutcome outcome = request.get();
    QM_FUZZ_CHECK(outcome.kind != programs::RequestOutcome::Kind::timeout);
    for (int i = 0; i < 1500 && link->alive(); ++i)
        std::this_thread::sleep_for(10ms);
    QM_FUZZ_CHECK(!link->alive());
    QM_FUZZ_CHECK(programs::send_program_request(*link, "ping", programs::Json::object(), 1s).kind
                  == programs::RequestOutcome::Kind::closed);

    link.reset();  // closes the program's input
    QM_FUZZ_CHECK(answers.wait_for(15s) == std::future_status::ready);
    (void)answers.get();
    ::close(to_program.read);
    return 0;
}
