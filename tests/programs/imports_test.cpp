/*
 * Tests the import of program entries from other apps' config files. find_import_sources reads a
 * Claude file under the config home and a Cursor file under the home folder, in that order. It
 * turns each usable entry into a labelled draft and drops values of the wrong type.
 * pick_import_drafts chooses the entries the user named from one label, and drop_known_found
 * removes entries that match a stored program.
 */
#include "programs/imports.h"

#include <gtest/gtest.h>

#include "tests/programs/tool_support.h"
#include "tests/support/test_support.h"

namespace qm::programs {
namespace {

namespace fs = std::filesystem;
using qm::test::TempHome;
using qm::test::write_file;

class ImportTest : public ::testing::Test {
protected:
    fs::path claude() { return m_home.config_home() / "Claude" / "claude_desktop_config.json"; }
    fs::path cursor() { return m_home.home() / ".cursor" / "mcp.json"; }

    TempHome m_home;
};

std::vector<std::string> names_of(const std::vector<FoundProgram>& found)
{
    std::vector<std::string> out;
    for (const FoundProgram& f : found)
        out.push_back(f.from + ":" + f.draft.name);
    return out;
}

TEST_F(ImportTest, ReadsBothSourcesInOrderAndKeepsUsableEntriesOnly)
{
    // With neither file present, nothing is found.
    EXPECT_TRUE(find_import_sources().empty());
    // Entries keep their order in the file rather than an alphabetical one. Args and env values
    // that are not strings are left out, and an entry without a usable string command, or that is
    // not an object, is skipped. A long name is cut to 40 characters and its white space
    // collapsed.
    write_file(claude(), R"({"other":1,"mcpServers":{
        "files": {"command":" npx ","args":["-y",5,"srv"],"env":{"TOKEN":"t","N":3},"extra":true},
        "no command": {"args":[]},
        "number command": {"command":5},
        "blank command": {"command":"   "},
        "not an object": "npx",
        "A name that is fifty characters long, more or less!": {"command":"x"},
        "  spaced\tname ": {"command":"y","args":"not a list","env":[]}
    }})");
    write_file(cursor(), R"({"mcpServers":{"files":{"command":"npx","args":["-y","srv"]}}})");
    auto found = find_import_sources();
    EXPECT_EQ(names_of(found),
              (std::vector<std::string>{"Claude:files", "Claude:A name that is fifty characters long, mo",
                                        "Claude:spaced name", "Cursor:files"}));
    EXPECT_EQ(found[0].draft.command, "npx");
    EXPECT_EQ(found[0].draft.args, (std::vector<std::string>{"-y", "srv"}));
    EXPECT_EQ(found[0].draft.env, (Settings{{"TOKEN", "t"}}));
    EXPECT_EQ(found_program_json(found[0]),
              test::parse(R"({"from":"Claude","name":"files","command":"npx","args":["-y","srv"],"env":["TOKEN"]})"));
    EXPECT_TRUE(found[2].draft.args.empty());
}

TEST_F(ImportTest, AnUnusableFileContributesNothing)
{
    const std::string valid = R"({"mcpServers":{"a":{"command":"x"}}})";
    // A file of exactly max_import_file_bytes is read. One byte more and the whole file is
    // ignored.
    write_file(cursor(), valid + std::string(max_import_file_bytes - valid.size(), ' '));
    EXPECT_EQ(find_import_sources().size(), 1u);
    write_file(cursor(), valid + std::string(max_import_file_bytes - valid.size() + 1, ' '));
    EXPECT_TRUE(find_import_sources().empty());

    Settings many;
    for (int i = 0; i < 31; ++i)
        many["S" + std::to_string(i)] = "v";
    Json too_many_settings = test::parse(R"({"mcpServers":{"a":{"command":"x"}}})");
    too_many_settings["mcpServers"]["a"]["env"] = many;
    // A file that is not JSON, whose top level or mcpServers is not an object, that lacks
    // mcpServers, or whose only entry has 31 settings gives nothing.
    for (const std::string& text : {std::string("not json"), std::string(R"({"mcpServers":[]})"), std::string("[]"),
                                    std::string(R"({"servers":{"a":{"command":"x"}}})"), too_many_settings.dump()}) {
        write_file(cursor(), text);
        EXPECT_TRUE(find_import_sources().empty()) << text;
    }
}

TEST(ImportPick, TakesEachNamedEntryOfTheLabelOnce)
{
    std::vector<FoundProgram> found = {
        {"Claude", {"a", "x", {}, {}}}, {"Cursor", {"a", "y", {}, {}}}, {"Claude", {"b", "z", {}, {}}}};
    // The result follows the order of found, not of the names asked for, so a comes before b. A
    // repeated name is taken once and an unknown name is ignored.
    auto picked = pick_import_drafts(found, "Claude", {"b", "a", "a", "missing"});
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].command, "x");
    EXPECT_EQ(picked[1].command, "z");
    // The label must match exactly, so "claude" finds nothing.
    EXPECT_TRUE(pick_import_drafts(found, "claude", {"a"}).empty());
}

TEST(ImportKnown, DropsEntriesWithTheSameCommandAndArguments)
{
    std::vector<FoundProgram> found = {{"Claude", {"one", "npx", {"-y", "srv"}, {{"K", "v"}}}},
                                       {"Cursor", {"two", "npx", {"srv", "-y"}, {}}},
                                       {"Cursor", {"three", "npx", {"-y"}, {}}}};
    Program stored{"p1", "other name", "npx", {"-y", "srv"}, {}, {}, {}};
    // An entry is known only when its command and its arguments in the same order match a stored
    // program. Name and settings do not count, so "one" is dropped while reordered or shorter
    // arguments are kept.
    auto kept = drop_known_found(found, {stored});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].draft.name, "two");
    EXPECT_EQ(kept[1].draft.name, "three");
}

}  // namespace
}  // namespace qm::programs
