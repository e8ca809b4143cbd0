// How much a tool call costs on top of the program's own answer time. Three measures of one
// "echo" call to the test tool:
//   RawRoundTrip   the bare exchange: a request line written to the program's pipe and its reply
//                  line read back, nothing else (the program's own answer time);
//   LinkRequest    the same through the link (reply routing by id on the reader thread);
//   ToolCall       the whole command body: list file read, slot, tool check, request, reply.
// The overhead of a call is ToolCall minus RawRoundTrip.
#include <benchmark/benchmark.h>

#include "platform/process.h"
#include "programs/calls.h"
#include "programs/launch.h"
#include "programs/tools.h"
#include "tests/programs/tool_support.h"
#include "tests/support/test_support.h"

namespace qm::programs {
namespace {

using namespace std::chrono_literals;

const Json echo_params = Json::parse(R"({"name":"echo","arguments":{"text":"hello"}})");

void RawRoundTrip(benchmark::State& state)
{
    platform::SpawnOptions options;
    options.program = QM_TEST_TOOL_PATH;
    options.in = platform::Stdio::pipe;
    options.out = platform::Stdio::pipe;
    auto child = platform::spawn(options);
    platform::Pipe in = child->take_stdin();
    platform::Pipe out = child->take_stdout();
    std::string buffer;
    (void)in.write_all(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                       "\n");
    test::read_pipe_line(out, buffer);
    std::uint64_t id = 2;
    for (auto _ : state) {
        Json request = Json::object();
        request["jsonrpc"] = "2.0";
        request["id"] = id++;
        request["method"] = "tools/call";
        request["params"] = echo_params;
        (void)in.write_all(request.dump() + "\n");
        benchmark::DoNotOptimize(test::read_pipe_line(out, buffer));
    }
    child->kill_group();
}
BENCHMARK(RawRoundTrip)->UseRealTime();

void LinkRequest(benchmark::State& state)
{
    qm::test::TempDir dir;
    Program p{"p1", "bench", QM_TEST_TOOL_PATH, {}, {}, {}, {}};
    auto link = start_program(p, dir.path());
    for (auto _ : state)
        benchmark::DoNotOptimize(send_program_request(**link, "tools/call", echo_params, 55s));
}
BENCHMARK(LinkRequest)->UseRealTime();

void ToolCall(benchmark::State& state)
{
    qm::test::TempHome home;
    qm::test::ScopedEnv no_log("QM_DESKTOP_DEBUG", std::nullopt);
    auto dirs = *resolve_program_dirs();
    (void)save_programs(dirs.data, {Program{"p1", "bench", QM_TEST_TOOL_PATH, {}, {}, {}, {}}});
    Programs programs;
    (void)connect_program(programs, dirs, "p1");
    const Json args = echo_params["arguments"];
    for (auto _ : state)
        benchmark::DoNotOptimize(desktop_program_call(programs, "p1", "echo", args));
}
BENCHMARK(ToolCall)->UseRealTime();

}  // namespace
}  // namespace qm::programs

BENCHMARK_MAIN();
