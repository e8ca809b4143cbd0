// The command runner's cost over the shell's own: a run of `true` (helper, shell, output pipe,
// the end of everything left behind) beside `bash --noprofile --norc -c true` started and waited
// for as a plain child, in one run. Built with the tests, run by hand:
//
//   build-test/tests/code/run_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>

#include "code/run/command_runner.h"
#include "code/tools.h"
#include "platform/process.h"

namespace {

void run_true(benchmark::State& state)
{
    const auto folder = std::filesystem::temp_directory_path();
    const qm::code::CommandShell shell = qm::code::default_shell();
    std::atomic<bool> stop{false};
    for (auto _ : state) {
        auto outcome = qm::code::run_command(shell, "true", folder, 60000, stop, {});
        if (!outcome || outcome->exit_code != 0) {
            state.SkipWithError("the run failed");
            return;
        }
    }
}

void bash_true(benchmark::State& state)
{
    auto bash = qm::platform::find_executable("bash");
    if (!bash) {
        state.SkipWithError("no bash");
        return;
    }
    qm::platform::SpawnOptions options;
    options.program = *bash;
    options.args = {"--noprofile", "--norc", "-c", "true"};
    options.cwd = std::filesystem::temp_directory_path();
    options.out = qm::platform::Stdio::pipe;
    options.err = qm::platform::Stdio::merge_with_out;
    for (auto _ : state) {
        auto child = qm::platform::spawn(options);
        if (!child) {
            state.SkipWithError("bash did not start");
            return;
        }
        auto out = child->take_stdout();
        qm::platform::read_all(out);
        child->wait_for();
    }
}

}  // namespace

BENCHMARK(run_true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(bash_true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
