#include "core/debug_log.h"

#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm {
namespace {

TEST(DebugLog, OffWhenUnsetAndReadAtEveryCall)
{
    test::TempDir dir;
    auto file = dir.path() / "debug.log";
    {
        test::ScopedEnv off("QM_DESKTOP_DEBUG", std::nullopt);
        write_debug_line("not logged");
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    test::ScopedEnv on("QM_DESKTOP_DEBUG", file.string());
    write_debug_line("first");
    write_debug_line("second line");
    write_debug_line("");
    EXPECT_EQ(test::read_file(file), "first\nsecond line\n\n");
}

TEST(DebugLog, OutsideTextStaysOnOneLine)
{
    test::TempDir dir;
    auto file = dir.path() / "debug.log";
    test::ScopedEnv on("QM_DESKTOP_DEBUG", file.string());
    using namespace std::string_literals;
    // A server's version text that tries to add a line of its own, and the other ways text can
    // break or reorder a line: CR, NUL, a tab, U+0085, U+2028, U+2029, a right-to-left override.
    write_debug_line("update check failed: 0.3.1\nupdate Ready { version: \"9.9.9\" }");
    write_debug_line("a\r\nb\0c\td"s);
    write_debug_line("e\u0085f\u2028g\u2029h\u202Ei");
    // What needs no escape stays as it was: letters outside ASCII, quotes, backslashes, and a
    // byte that is not UTF-8.
    write_debug_line("page /chat [\"tab\", \"ñ\\\"\"] \xFF");
    EXPECT_EQ(test::read_file(file),
              "update check failed: 0.3.1\\u000Aupdate Ready { version: \"9.9.9\" }\n"
              "a\\u000D\\u000Ab\\u0000c\\u0009d\n"
              "e\\u0085f\\u2028g\\u2029h\\u202Ei\n"
              "page /chat [\"tab\", \"ñ\\\"\"] \xFF\n");
}

TEST(DebugLog, UnusableTargetsWriteNothingAndReturn)
{
    test::TempDir dir;
    test::TempDir cwd;
    test::TempDir fifo_dir;
    auto fifo = fifo_dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string cases[] = {
        fifo.string(),  // a named pipe nobody reads: must not hang
        (dir.path() / "missing/folder/debug.log").string(),
        dir.path().string(),  // a folder
        "",
        std::string("bad\xFF") + "utf8",  // not valid Unicode
    };
    auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    for (const auto& target : cases) {
        test::ScopedEnv env("QM_DESKTOP_DEBUG", target);
        write_debug_line("x");
    }
    std::filesystem::current_path(old_cwd);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(DebugLog, RelativePathIsTakenFromTheCurrentFolder)
{
    test::TempDir cwd;
    auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    {
        test::ScopedEnv env("QM_DESKTOP_DEBUG", "rel.log");
        write_debug_line("here");
    }
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(test::read_file(cwd.path() / "rel.log"), "here\n");
}

TEST(DebugLog, LinesFromManyThreadsNeverInterleave)
{
    test::TempDir dir;
    auto file = dir.path() / "debug.log";
    test::ScopedEnv on("QM_DESKTOP_DEBUG", file.string());
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    // Long lines make a split between the text and its line feed likely if it were two writes.
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            std::string line(2000, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i)
                write_debug_line(line);
        });
    }
    for (auto& w : workers)
        w.join();
    auto text = test::read_file(file);
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        auto line = text.substr(start, end - start);
        ASSERT_EQ(line.size(), 2000u);
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace qm
