// "read" of a 500 KB file and "edit" of it with its diff. Run by hand:
//   build-test/tests/code/code_file_tools_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "code/file_tools.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::code;

// About 500 KB of source-like lines.
std::string big_text()
{
    std::string text;
    for (int i = 0; text.size() < 500 * 1024; ++i)
        text += "    int value_" + std::to_string(i) + " = compute(" + std::to_string(i % 97) + ", \"text\");\n";
    return text;
}

struct Fixture {
    qm::test::TempDir dir;
    ToolContext context;
    CheckpointTarget target;
    std::string text = big_text();

    Fixture()
    {
        fs::create_directories(dir.path() / "root");
        context.root = fs::canonical(dir.path() / "root");
        target = CheckpointTarget{dir.path() / "data/code-checkpoints", "bench",
                                  Folder{"f12345678", "root", context.root.string()}};
        qm::test::write_file(context.root / "big.txt", text);
    }
};

void BM_ReadBigFile(benchmark::State& state)
{
    Fixture f;
    for (auto _ : state) {
        auto value = read_file_tool(f.context, "big.txt", 1, 800);
        benchmark::DoNotOptimize(value);
        if (!value)
            state.SkipWithError("read failed");
    }
}
BENCHMARK(BM_ReadBigFile)->Unit(benchmark::kMillisecond);

// One edit in the middle of the file and its diff; the file is put back between rounds.
void BM_EditBigFile(benchmark::State& state)
{
    Fixture f;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        auto value = flip ? edit_file_tool(f.context, "big.txt", "value_5000 =", "changed_5000 =", false, f.target)
                          : edit_file_tool(f.context, "big.txt", "changed_5000 =", "value_5000 =", false, f.target);
        benchmark::DoNotOptimize(value);
        if (!value)
            state.SkipWithError("edit failed");
    }
}
BENCHMARK(BM_EditBigFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
