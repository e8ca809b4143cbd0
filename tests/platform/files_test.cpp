/*
 * Tests the file helpers. write_file_replacing writes the whole text to a ".tmp" sibling and puts
 * it in the target's place, creating missing folders. On failure it keeps the old file and names
 * the failing step and path. write_all keeps writing after partial writes and answers a failing
 * write with its errno, which errno_text turns into "step: reason". read_regular_file answers with
 * the bytes or a ReadFailure, and it refuses folders and pipes without blocking.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

// Masks with 07777 to keep the permission, set-id and sticky bits, dropping the file type. EXPECT
// is used because ASSERT cannot return from a function with a value.
mode_t mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(WriteFileReplacing, CreatesFolderReplacesWholeAndLeavesNoTemporaryFile)
{
    TempDir dir;
    const fs::path file = dir.path() / "a" / "b" / "f.json";
    // The second text is shorter, so no tail of the first may remain.
    ASSERT_TRUE(write_file_replacing(file, "first, longer text"));
    ASSERT_TRUE(write_file_replacing(file, "second"));
    EXPECT_EQ(read_file(file), "second");
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(WriteFileReplacing, TemporaryFileLeftByAnEarlierRunLosesWhatTheModeDoesNotGrant)
{
    TempDir dir;
    const fs::path file = dir.path() / "private.json";
    write_file(file.string() + ".tmp", "left over");
    fs::permissions(file.string() + ".tmp", fs::perms::all);
    // The leftover had every permission and the mode grants 0600, so the file gets 0777 & 0600 =
    // 0600.
    ASSERT_TRUE(write_file_replacing(file, "{}", 0600));
    EXPECT_EQ(mode_of(file), 0600u);

    // A mode that grants more does not widen the leftover's own permissions.
    write_file(file.string() + ".tmp", "left over");
    fs::permissions(file.string() + ".tmp", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // The leftover grants 0600 and the mode asks 0644, so the file gets 0600 & 0644 = 0600.
    ASSERT_TRUE(write_file_replacing(file, "{}", 0644));
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(WriteFileReplacing, FailuresNameTheStepAndKeepTheOldFile)
{
    TempDir dir;
    const fs::path file = dir.path() / "f";
    write_file(file, "old");
    const std::string tmp = file.string() + ".tmp";

    // The temporary name taken by a folder: the write fails and the old file stays whole.
    fs::create_directories(tmp);
    auto blocked = write_file_replacing(file, "new");
    ASSERT_FALSE(blocked);
    // The error joins the step, the path and strerror of the errno.
    EXPECT_EQ(blocked.error(), "write " + tmp + ": Is a directory");
    EXPECT_EQ(read_file(file), "old");
    fs::remove(tmp);

    // A link in the temporary file's place is not followed, so its target is never overwritten.
    write_file(dir.path() / "target", "keep");
    // The temporary name is a symbolic link to a file that must stay "keep".
    fs::create_symlink(dir.path() / "target", tmp);
    auto linked = write_file_replacing(file, "new");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().starts_with("write " + tmp + ": ")) << linked.error();
    EXPECT_EQ(read_file(dir.path() / "target"), "keep");
    EXPECT_EQ(read_file(file), "old");

    // The parent is a file: the folder cannot be made.
    auto no_folder = write_file_replacing(file / "sub" / "g", "x");
    ASSERT_FALSE(no_folder);
    // The error names the folder that could not be made.
    EXPECT_TRUE(no_folder.error().starts_with("create " + (file / "sub").string() + ": ")) << no_folder.error();
}

TEST(WriteAll, WritesEverythingThroughAPipeAndReportsTheFailingWrite)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // More than a pipe holds, so the writer must go on after partial writes.
    const std::string bytes(1 << 20, 'x');
    // The reader drains the pipe at the same time. Without it, write_all would block once the pipe
    // is full.
    auto reader = std::async(std::launch::async, [fd = fds[0]] {
        std::string got;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
        return got;
    });
    EXPECT_TRUE(write_all(fds[1], bytes));
    ::close(fds[1]);
    EXPECT_EQ(reader.get().size(), bytes.size());
    ::close(fds[0]);

    // On Linux, every write to /dev/full fails with ENOSPC.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(write_all(full, "x"), std::unexpected(ENOSPC));
    ::close(full);
    EXPECT_EQ(errno_text("write", ENOSPC), "write: No space left on device");
}

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit)
{
    TempDir dir;
    write_file(dir.path() / "ten", "0123456789");
    write_file(dir.path() / "empty", "");
    fs::create_directories(dir.path() / "folder");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);

    // The limit is inclusive: ten bytes pass a limit of 10 and fail a limit of 9. An empty file
    // passes a limit of 0. A path that runs through a file, such as ten/below, reads as missing.
    struct Case {
        const char* name;
        std::uintmax_t limit;
        std::expected<std::string, ReadFailure> result;
    } cases[] = {
        {"ten", UINTMAX_MAX, "0123456789"},
        {"ten", 10, "0123456789"},
        {"ten", 9, std::unexpected(ReadFailure::too_large)},
        {"empty", 0, ""},
        {"missing", UINTMAX_MAX, std::unexpected(ReadFailure::missing)},
        {"ten/below", UINTMAX_MAX, std::unexpected(ReadFailure::missing)},
        {"folder", UINTMAX_MAX, std::unexpected(ReadFailure::not_regular)},
        {"pipe", UINTMAX_MAX, std::unexpected(ReadFailure::not_regular)},
    };
    for (const Case& c : cases) {
        // A named pipe nobody writes to: the read must not wait for a writer.
        auto pending = std::async(std::launch::async, [&] { return read_regular_file(dir.path() / c.name, c.limit); });
        // Each case runs on its own thread, so a read that waits on the pipe shows up as a timeout
        // instead of a hang.
        const bool done = pending.wait_for(5s) == std::future_status::ready;
        if (!done)
            ::close(::open((dir.path() / c.name).c_str(), O_WRONLY));  // lets the waiting reader go
        ASSERT_TRUE(done) << c.name;
        // The case's name and limit are streamed with the message.
        EXPECT_EQ(pending.get(), c.result) << c.name << " limit " << c.limit;
    }
}

}  // namespace
}  // namespace qm::platform
