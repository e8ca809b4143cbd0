// The search tool's walk timed in-process (Google Benchmark), side by side with ripgrep run
// single-threaded in path order (`rg -j1 --sort path`) as a whole process on the same folder and
// pattern. Each tree gets a plain-text pattern and a regular expression; the "lines" counter shows
// that both sides found the same lines.
//
//   search_bench <name>=<folder> [<name>=<folder>...] [--benchmark_... flags]
//
// scripts/bench-search.sh builds the folders, runs this and prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "code/walk/walk.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

std::size_t count_lines(const std::string& text)
{
    return text.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void search_walk(benchmark::State& state, fs::path folder, std::string pattern)
{
    qm::code::WalkScope scope;
    scope.root = fs::canonical(folder);
    scope.is_hidden_name = [](std::string_view name) { return name == ".git"; };
    auto query = qm::code::SearchQuery::compile(pattern, std::nullopt);
    if (!query) {
        state.SkipWithError("bad pattern");
        return;
    }
    std::size_t lines = 0;
    for (auto _ : state) {
        auto out = qm::code::search_folder(scope, *query, scope.root, "");
        lines = count_lines(out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["lines"] = static_cast<double>(lines);
}

void ripgrep(benchmark::State& state, fs::path folder, std::string pattern)
{
    auto rg = qm::platform::find_executable("rg");
    if (!rg) {
        state.SkipWithError("ripgrep is not installed");
        return;
    }
    qm::platform::SpawnOptions options;
    options.program = *rg;
    options.args = {"-j1", "--sort", "path", "--hidden", "--no-messages", "-n", "-e", pattern, folder.string()};
    options.out = qm::platform::Stdio::pipe;
    std::size_t lines = 0;
    for (auto _ : state) {
        auto child = qm::platform::spawn(options);
        if (!child) {
            state.SkipWithError("rg did not start");
            return;
        }
        auto out = child->take_stdout();
        lines = count_lines(qm::platform::read_all(out).text);
        if (lines > 0)
            --lines;  // the last line's feed
        child->wait_for();
    }
    state.counters["lines"] = static_cast<double>(lines);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (std::strncmp(argv[i], "--", 2) == 0 || eq == nullptr) {
            rest.push_back(argv[i]);
            continue;
        }
        const std::string name(argv[i], static_cast<std::size_t>(eq - argv[i]));
        const fs::path folder = eq + 1;
        // A plain text (found by memmem) and an expression (found by its required literals).
        const std::string literal = name == "repo" ? "write_debug_line" : "needle_word_xyz";
        const std::string regex = name == "repo" ? "write_debug_\\w+\\(" : "needle_\\w+_xyz";
        for (const auto& [kind, pattern] : {std::pair{"text", literal}, std::pair{"regex", regex}}) {
            benchmark::RegisterBenchmark(("search/" + name + "/" + kind).c_str(), search_walk, folder, pattern)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("rg/" + name + "/" + kind).c_str(), ripgrep, folder, pattern)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
