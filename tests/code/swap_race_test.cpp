// The coding tools while another program swaps a folder for a link to the outside: what the
// path rules decided must stay true when the tools use the path.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "code/check/checkpoints.h"
#include "code/file_tools.h"
#include "core/strict_json.h"
#include "tests/code/code_support.h"
#include "tests/support/test_support.h"

namespace qm::code {
namespace {

namespace fs = std::filesystem;

// A thread swaps the subfolder "sub" with "swap", a link to a folder outside, as fast as it can,
// while read, write, edit and undo work on paths below "sub": no call may read or write a byte
// outside. The folders live in memory where the system has /dev/shm, so that the many syncs cost
// nothing.
TEST(SwapRace, SwappingAFolderForALinkNeverLetsAToolOut)
{
    std::string pattern = fs::is_directory("/dev/shm") ? "/dev/shm/qm-race-XXXXXX"
                                                       : (fs::temp_directory_path() / "qm-race-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path top = pattern;
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{top};

    qm::test::write_file(top / "root/sub/f.txt", "inside one\n");
    qm::test::write_file(top / "outside/f.txt", "SECRET one\n");
    fs::create_directory_symlink(top / "outside", top / "root/swap");
    const auto outside_before = test_support::tree_of(top / "outside");

    ToolContext context;
    context.root = fs::canonical(top / "root");
    const CheckpointTarget target{top / "data/code-checkpoints", "s1",
                                  Folder{"f12345678", "root", context.root.string()}};

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> swaps{0};
    std::thread swapper([&] {
        const std::string a = (context.root / "sub").string();
        const std::string b = (context.root / "swap").string();
        while (!stop.load()) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });

    std::uint64_t answered = 0;
    std::uint64_t leaks = 0;
    auto check_reply = [&](const CodeResult<Json>& reply) {
        if (reply) {
            ++answered;
            if (json::write_compact(*reply).find("SECRET") != std::string::npos)
                ++leaks;
        }
    };
    constexpr int calls = 12000;
    for (int i = 0; i < calls; ++i) {
        switch (i % 6) {
        case 0:
        case 1: check_reply(read_file_tool(context, "sub/f.txt", 1, 10)); break;
        case 2:
            check_reply(write_file_tool(context, "sub/f.txt", i % 12 == 2 ? "inside one\n" : "inside two\n", target));
            break;
        case 3: check_reply(edit_file_tool(context, "sub/f.txt", "one", "two", false, target)); break;
        case 4:
            check_reply(write_file_tool(context, "sub/new/n" + std::to_string(i % 60) + ".txt", "new\n", target));
            break;
        case 5:
            if (i % 60 == 5)
                (void)undo_changes(target, context);
            else
                check_reply(read_file_tool(context, "sub/new/n4.txt", 1, 10));
            break;
        }
    }
    stop = true;
    swapper.join();

    EXPECT_GT(swaps.load(), 1000u);
    EXPECT_GT(answered, 1000u);
    EXPECT_EQ(leaks, 0u);
    EXPECT_EQ(test_support::tree_of(top / "outside"), outside_before);
    // No outside bytes reached the folder or the checkpoint's copies either.
    for (const fs::path& folder : {top / "root", top / "data"}) {
        for (const auto& [name, bytes] : test_support::tree_of(folder))
            EXPECT_EQ(bytes.find("SECRET"), std::string::npos) << folder / name;
    }
}

}  // namespace
}  // namespace qm::code
