// Times the search tool's walk over a folder: `search_bench <folder> <pattern> [runs]` prints the
// number of matching lines and the best wall time of the runs in milliseconds. Used by
// scripts/bench-search.sh to compare with ripgrep on the same tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "code/walk/walk.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: search_bench <folder> <pattern> [runs]\n");
        return 2;
    }
    qm::code::WalkScope scope;
    scope.root = std::filesystem::canonical(argv[1]);
    scope.is_hidden_name = [](std::string_view name) { return name == ".git"; };
    auto query = qm::code::SearchQuery::compile(argv[2], std::nullopt);
    if (!query) {
        std::fprintf(stderr, "bad pattern\n");
        return 2;
    }
    int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    double best = 1e18;
    std::size_t lines = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto out = qm::code::search_folder(scope, *query, scope.root, "");
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, ms);
        lines = out.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    }
    std::printf("%zu %.1f\n", lines, best);
    return 0;
}
