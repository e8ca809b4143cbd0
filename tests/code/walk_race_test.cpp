// The list and search tools while another thread keeps swapping a sub-folder of the picked folder
// with a link to a folder outside it (renameat2 RENAME_EXCHANGE). Whatever moment a call checks
// its path at, its answer must hold nothing of the outside folder: no outside file's bytes and no
// outside name.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <fcntl.h>

#include "code/tools.h"
#include "core/strict_json.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;

TEST(WalkRace, FolderSwappedForALinkNeverLeadsOutside)
{
    qm::test::TempHome home;
    const fs::path project = home.home() / "project";
    const fs::path outside = home.home() / "outside";
    for (const fs::path& base : {project / "sub", outside}) {
        fs::create_directories(base / "deeper");
        const bool out = base == outside;
        const std::string text = out ? "SECRET needle\n" : "inside needle\n";
        for (const char* name : {"f0.txt", "f1.txt", "deeper/g.txt"})
            test::write_file(base / name, text);
        test::write_file(base / (out ? "outside_only.txt" : "inside_only.txt"), text);
        test::write_file(base / ".gitignore", out ? "!*\n" : "*.log\n");
    }
    test::write_file(project / "top.txt", "top needle\n");
    fs::create_symlink(outside, project / "swap");

    const Folder folder{"fabcdefgh", "project", fs::canonical(project).string()};
    const fs::path data = home.data_home() / "qm-data";
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    OutputSink sink = [](std::string_view) {};

    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string a = (project / "sub").string(), b = (project / "swap").string();
        while (!done.load()) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1);
        }
    });

    const std::vector<std::pair<std::string, Json>> calls = {
        {"list", {{"path", "sub"}, {"depth", 3}}},
        {"search", {{"pattern", "needle"}, {"path", "sub"}}},
        {"search", {{"pattern", "needle"}, {"path", "sub/f0.txt"}}},
        {"search", {{"pattern", "needle"}, {"path", "sub/deeper/g.txt"}}},
        {"search", {{"pattern", "needle"}}},
        {"list", {{"path", "."}, {"depth", 4}}},
        {"list", {{"path", "sub/deeper"}}},
    };
    int escapes = 0, inside_answers = 0;
    std::string first_escape;
    for (int i = 0; i < 10500; ++i) {
        const auto& [tool, args] = calls[static_cast<std::size_t>(i) % calls.size()];
        auto result = run_code_tool(data, folder, "s1", tool, args, default_shell(), stop, sink);
        if (!result)
            continue;  // refused at the check: the path was a link then
        const std::string answer = json::write_compact(*result);
        if (answer.find("SECRET") != std::string::npos || answer.find("outside_only") != std::string::npos) {
            if (escapes++ == 0)
                first_escape = tool + " " + json::write_compact(args) + " -> " + answer;
        }
        if (answer.find("inside") != std::string::npos)
            ++inside_answers;
    }
    done.store(true);
    swapper.join();

    EXPECT_EQ(escapes, 0) << first_escape;
    // The race really ran: the folder moved many times and calls still found the inside files.
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(inside_answers, 100);
}

}  // namespace
}  // namespace qm::code
