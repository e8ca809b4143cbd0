/*
 * Runs the asset generator as a separate program through the shell and checks the C++ table it
 * writes. Page owns a temporary folder holding a page root and an output path: add writes files
 * under the root, and generate passes "assets", the output, the root, a --script pair per script
 * name and then each file's full path. The tests check that mismatched script lists make the
 * generator exit nonzero and leave no output, that identical input gives byte-identical output,
 * and that the emitted perfect-hash table puts every key on its own slot under the functions from
 * config/perfect_hash.h.
 */
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/perfect_hash.h"
#include "tests/support/test_support.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;

// Returns the generator's exit code, or -1 when the shell did not exit normally, for example when
// it was killed by a signal; the generator's stderr is thrown away.
int run_generator(const std::vector<std::string>& args)
{
    // Every argument is wrapped in single quotes so spaces in temporary paths reach the generator
    // as one argument.
    std::string command = std::string("'") + QM_GENERATOR_PATH + "'";
    for (const std::string& a : args)
        command += " '" + a + "'";
    command += " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Page {
    test::TempDir dir;
    fs::path out() const { return dir.path() / "out.cpp"; }
    fs::path root() const { return dir.path() / "page"; }
    void add(const std::string& name, const std::string& text) const
    {
        fs::create_directories((root() / name).parent_path());
        test::write_file(root() / name, text);
    }
    // Script names go in as given, relative to the root, while files go in as full paths under the
    // root, whether or not they exist.
    int generate(const std::vector<std::string>& scripts, const std::vector<std::string>& files) const
    {
        std::vector<std::string> args{"assets", out().string(), root().string()};
        for (const std::string& s : scripts) {
            args.push_back("--script");
            args.push_back(s);
        }
        for (const std::string& f : files)
            args.push_back((root() / f).string());
        return run_generator(args);
    }
};

TEST(Generator, RefusesScriptsWithoutAPlaceInTheHashList)
{
    Page page;
    page.add("index.html", "<p>");
    page.add("a.js", "1");
    page.add("b.js", "2");
    // A .js file among the inputs that is missing from the --script list makes the run fail, and
    // no output file is left behind.
    EXPECT_NE(page.generate({"a.js"}, {"index.html", "a.js", "b.js"}), 0);
    EXPECT_FALSE(fs::exists(page.out()));
    // A --script name with no matching input file also fails.
    EXPECT_NE(page.generate({"a.js", "b.js", "c.js"}, {"index.html", "a.js", "b.js"}), 0);
    EXPECT_FALSE(fs::exists(page.out()));
    // A listed file that does not exist fails, even with no scripts.
    EXPECT_NE(page.generate({}, {"index.html", "missing.css"}), 0);
    // The --script order does not have to follow the file order.
    EXPECT_EQ(page.generate({"b.js", "a.js"}, {"index.html", "a.js", "b.js"}), 0);
    EXPECT_TRUE(fs::exists(page.out()));
}

TEST(Generator, SameInputSameTableAndAChangeShows)
{
    Page page;
    page.add("index.html", "<p>");
    page.add("a.js", "1");
    ASSERT_EQ(page.generate({"a.js"}, {"index.html", "a.js"}), 0);
    const std::string first = test::read_file(page.out());
    ASSERT_EQ(page.generate({"a.js"}, {"index.html", "a.js"}), 0);
    EXPECT_EQ(test::read_file(page.out()), first);
    // Only the contents change here, the file names stay the same, so a differing table shows the
    // generator reads what is in the files.
    page.add("a.js", "2");
    ASSERT_EQ(page.generate({"a.js"}, {"index.html", "a.js"}), 0);
    EXPECT_NE(test::read_file(page.out()), first);
}

// With many files the table needs several displacement pairs; every key must still land on its
// own slot under the run-time rule.
TEST(Generator, EveryKeyOwnsItsSlotInALargerTable)
{
    Page page;
    std::vector<std::string> files;
    // 37 files spread over dir0, dir1 and dir2, each with different contents.
    for (int i = 0; i < 37; ++i) {
        const std::string name = "dir" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".css";
        page.add(name, "x{}" + std::to_string(i));
        files.push_back(name);
    }
    ASSERT_EQ(page.generate({}, files), 0);
    const std::string text = test::read_file(page.out());

    std::vector<std::string> slots;
    const std::regex entry(R"re(\{"(/[^"]+)", body_(\d+), sizeof body_\d+\})re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
        // Each entry names body_N with N equal to its position, so entries are written in slot
        // order and slots[i] is the path stored at slot i.
        EXPECT_EQ(std::stoul((*it)[2]), slots.size());
        slots.push_back((*it)[1]);
    }
    ASSERT_EQ(slots.size(), files.size());
    // No path appears twice.
    EXPECT_EQ(std::set<std::string>(slots.begin(), slots.end()).size(), files.size());

    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(asset_displacements\[\] = \{([^;]*)\};)")));
    std::vector<Displacement> displacements;
    const std::string pairs = m[1];
    const std::regex pair(R"(\{(\d+)u, (\d+)u\})");
    for (auto it = std::sregex_iterator(pairs.begin(), pairs.end(), pair); it != std::sregex_iterator(); ++it)
        displacements.push_back(
            {static_cast<std::uint32_t>(std::stoul((*it)[1])), static_cast<std::uint32_t>(std::stoul((*it)[2]))});
    // More than one pair shows the larger table really uses several displacement pairs.
    EXPECT_GT(displacements.size(), 1u);
    // The hash key is the hex literal written after asset_entries and the entry count.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(asset_entries, \d+, 0x([0-9a-f]+)ULL)")));
    const std::uint64_t key = std::stoull(m[1], nullptr, 16);

    for (std::size_t i = 0; i < slots.size(); ++i) {
        const HashParts parts = split_hash(keyed_hash(key, slots[i]));
        // Redoes the run-time lookup: hash the path with the key, choose a pair by parts.g modulo
        // the pair count, and place it within the table size; the result must be the slot where
        // the generator wrote it.
        EXPECT_EQ(displaced_slot(parts, displacements[parts.g % displacements.size()], slots.size()), i) << slots[i];
        // Stored paths are relative to the page root with a leading slash, so the root's own path
        // never appears in them.
        EXPECT_TRUE(slots[i].starts_with("/dir")) << slots[i];
    }
}

}  // namespace
}  // namespace qm::config
