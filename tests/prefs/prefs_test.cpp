/*
 * Checks that loading preferences falls back to the whole default set on any missing, unreadable
 * or malformed file, that saving writes compact JSON through a temporary file, and that concurrent
 * updates lose no change. Each test gets a fresh temporary folder, so no file carries over between
 * cases. By the cases below, the defaults are shortcut on, started off and screen off, and fields
 * are written in the order shortcut, started, screen.
 */
#include "prefs/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include "tests/support/test_support.h"

namespace qm::prefs {
namespace {

const Prefs defaults{};

TEST(LoadPrefs, FileTable)
{
    // One row of the table: the file's exact bytes, or no file, and the preferences a load must
    // give.
    struct Case {
        std::optional<std::string> file;  // none: no file at all
        Prefs expected;
    };
    // Objects fill absent keys from the defaults, and arrays fill by position with at most three
    // entries. Any wrong type, a repeated known key, trailing text, a leading byte-order mark or
    // another top-level value rejects the whole file rather than keeping the valid parts.
    const Case cases[] = {
        {std::nullopt, defaults},
        {"", defaults},
        {"   ", defaults},
        {"{}", defaults},
        {R"({"shortcut":false})", {false, false, false}},
        {R"({"shortcut":false,"started":true,"screen":true})", {false, true, true}},
        {R"( {"screen":true,"extra":[1,{"x":"y"}],"started":true} )"
         "\n",
         {true, true, true}},
        {"[]", defaults},
        {"[false]", {false, false, false}},
        {"[false,true]", {false, true, false}},
        {"[false,true,true]", {false, true, true}},
        {"[true,true,true,true]", defaults},
        {"[false,\"x\"]", defaults},
        {R"({"shortcut":"yes","started":true})", defaults},
        {R"({"started":1})", defaults},
        {R"({"screen":null,"started":true})", defaults},
        {R"({"started":true,"started":true})", defaults},
        {R"({"screen":false,"started":true,"screen":true})", defaults},
        // Members other than the three keys are skipped whatever they hold.
        {R"({"x":1,"shortcut":false,"x":2})", {false, false, false}},
        {R"({"shortcut":false,"extra":{"a":1,"a":2}})", {false, false, false}},
        {R"({"started":true} x)", defaults},
        {R"({"started":true}{})", defaults},
        {"\xEF\xBB\xBF{\"started\":true}", defaults},
        {"{\"started\":true", defaults},
        {"true", defaults},
        {"null", defaults},
        {"\"started\"", defaults},
    };
    for (const Case& c : cases) {
        // The trace shows which file content failed, since one test walks every row.
        SCOPED_TRACE(c.file.value_or("<missing>"));
        // A fresh folder per row, so a row without a file really finds none.
        test::TempDir dir;
        if (c.file)
            test::write_file(dir.path() / "prefs.json", *c.file);
        EXPECT_EQ(load_prefs(dir.path()), c.expected);
    }
}

TEST(LoadPrefs, UnreadableFileGivesDefaults)
{
    test::TempDir dir;
    // A folder named like the file cannot be read as one, and a missing parent folder is no error
    // either.
    std::filesystem::create_directories(dir.path() / "prefs.json");
    EXPECT_EQ(load_prefs(dir.path()), defaults);
    EXPECT_EQ(load_prefs(dir.path() / "missing" / "folder"), defaults);
}

TEST(LoadPrefs, NamedPipeGivesDefaultsWithoutWaiting)
{
    test::TempDir dir;
    // A FIFO with no writer; a load that opened it for blocking reads would hang this test instead
    // of failing it.
    ASSERT_EQ(::mkfifo((dir.path() / "prefs.json").c_str(), 0600), 0);
    // No writer ever opens the pipe: a blocking open would wait here for ever.
    EXPECT_EQ(load_prefs(dir.path()), defaults);
}

// Two saves in a row show that the second replaces the first completely, and that no temporary
// file is left behind once the save succeeds.
TEST(SavePrefs, WritesCompactJsonAndCreatesTheFolder)
{
    test::TempDir dir;
    const auto folder = dir.path() / "a" / "b";
    ASSERT_TRUE(save_prefs(folder, {true, true, false}));
    EXPECT_EQ(test::read_file(folder / "prefs.json"), R"({"shortcut":true,"started":true,"screen":false})");
    ASSERT_TRUE(save_prefs(folder, {false, true, true}));
    EXPECT_EQ(test::read_file(folder / "prefs.json"), R"({"shortcut":false,"started":true,"screen":true})");
    EXPECT_FALSE(std::filesystem::exists(folder / "prefs.json.tmp"));
    EXPECT_EQ(load_prefs(folder), (Prefs{false, true, true}));
}

// update_prefs loads, applies the change and saves, so only the three known keys survive the
// rewrite.
TEST(SavePrefs, ExtraKeysAreGoneAfterTheNextSave)
{
    test::TempDir dir;
    test::write_file(dir.path() / "prefs.json", R"({"extra":1,"shortcut":false})");
    auto change = update_prefs(dir.path(), [](Prefs& p) { p.started = true; });
    ASSERT_TRUE(change.saved);
    EXPECT_EQ(change.prefs, (Prefs{false, true, false}));
    EXPECT_EQ(test::read_file(dir.path() / "prefs.json"), R"({"shortcut":false,"started":true,"screen":false})");
}

TEST(SavePrefs, FailedWriteLeavesTheOldFileWhole)
{
    test::TempDir dir;
    ASSERT_TRUE(save_prefs(dir.path(), {true, true, false}));
    // The temporary file cannot be made: the save fails and the old file is untouched, where an
    // in-place write would already have truncated it.
    std::filesystem::create_directories(dir.path() / "prefs.json.tmp");
    auto change = update_prefs(dir.path(), [](Prefs& p) { p.screen = true; });
    EXPECT_FALSE(change.saved);
    // The result holds the changed preferences even though they were not written.
    EXPECT_TRUE(change.prefs.screen);  // holds for this run
    EXPECT_EQ(load_prefs(dir.path()), (Prefs{true, true, false}));
}

// A folder cannot be made beneath a regular file, and the failure carries a non-empty message.
TEST(SavePrefs, FolderThatCannotBeMadeIsReported)
{
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    auto saved = save_prefs(dir.path() / "file" / "sub", defaults);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
}

// Each update is a read-change-write cycle; if two threads interleaved without serialising, one
// toggle would overwrite the other. 100 toggles of shortcut return it to on, and 101 of screen
// leave it on.
TEST(UpdatePrefs, ConcurrentWritersKeepEachOthersChanges)
{
    test::TempDir dir;
    constexpr int rounds = 100;
    std::thread toggler_a([&] {
        for (int i = 0; i < rounds; ++i)
            (void)update_prefs(dir.path(), [](Prefs& p) { p.shortcut = !p.shortcut; });
    });
    std::thread toggler_b([&] {
        for (int i = 0; i < rounds + 1; ++i)
            (void)update_prefs(dir.path(), [](Prefs& p) { p.screen = !p.screen; });
    });
    toggler_a.join();
    toggler_b.join();
    // Every toggle landed: an even number leaves shortcut at its default, an odd one flips screen.
    EXPECT_EQ(load_prefs(dir.path()), (Prefs{true, false, true}));
}

}  // namespace
}  // namespace qm::prefs
