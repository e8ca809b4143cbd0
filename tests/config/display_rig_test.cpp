// The test rig's private display (scripts/with-display.sh): runs started at the same moment must
// each get a display of their own, or one run's tests land on another's windows, tray and keys.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

TEST(DisplayRig, RunsStartedTogetherEachGetTheirOwnDisplay)
{
    TempHome home;
    TempDir dir;
    const fs::path script = source_dir().parent_path() / "scripts" / "with-display.sh";
    constexpr std::size_t runs = 3;
    std::string command;
    for (std::size_t i = 0; i < runs; ++i) {
        // Each run writes down its display while it owns it; the pause keeps the runs overlapping.
        const fs::path out = dir.path() / ("display" + std::to_string(i));
        command += "bash '" + script.string() + "' sh -c 'echo $DISPLAY > \"$0\"; sleep 1' '" + out.string()
            + "' >/dev/null 2>&1 & ";
    }
    command += "wait";
    ASSERT_EQ(std::system(command.c_str()), 0);

    std::set<std::string> displays;
    for (std::size_t i = 0; i < runs; ++i) {
        std::string display = read_file(dir.path() / ("display" + std::to_string(i)));
        display = display.substr(0, display.find('\n'));
        EXPECT_TRUE(display.starts_with(":")) << display;
        displays.insert(display);
    }
    EXPECT_EQ(displays.size(), runs);
}

}  // namespace
}  // namespace qm::test
