/*
 * Tests a named single-instance lock. Of two QtSingleInstance objects with the same name, only the
 * first claim succeeds, and only the holder may listen. A later instance hands its arguments and
 * working folder to the holder's callback, which runs while the test pumps Qt events. Messages are
 * a length prefix followed by NUL-ended fields.
 */
#include "desktop/qt/qt_single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <thread>

#include "tests/support/test_support.h"

namespace qm::desktop {
namespace {

// One QCoreApplication for the whole process, built on the first call; argc and argv are static
// because Qt keeps using them for the application's lifetime.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "single_instance_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

TEST(SingleInstance, OnlyOneHolderOfTheLock)
{
    test::TempHome home;
    std::filesystem::create_directories(home.runtime_dir());
    std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
    QtSingleInstance first("test.instance");
    QtSingleInstance second("test.instance");
    EXPECT_EQ(first.claim(), true);
    EXPECT_EQ(second.claim(), false);
    EXPECT_FALSE(second.listen({}));  // only the holder may listen
}

TEST(SingleInstance, SecondStartHandsItsArgumentsOver)
{
    app();
    test::TempHome home;
    std::filesystem::create_directories(home.runtime_dir());
    std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
    QtSingleInstance first("test.instance");
    ASSERT_EQ(first.claim(), true);
    std::vector<std::string> got_args;
    std::string got_folder;
    ASSERT_TRUE(first.listen([&](std::vector<std::string> args, std::string folder) {
        got_args = std::move(args);
        got_folder = std::move(folder);
    }));
    // Arguments are bytes: empty ones and ones that are not UTF-8 arrive as they were.
    const std::vector<std::string> args{"/usr/bin/q", "", "quillomere-desktop://signin?ticket=x", "\xff\xfe"};
    std::expected<void, std::string> sent = std::unexpected(std::string("not sent"));
    // The sender needs its own thread because the callback runs only while this thread processes
    // events.
    std::thread second([&] { sent = QtSingleInstance("test.instance").send_to_first(args, "/work dir"); });
    QElapsedTimer timer;
    timer.start();
    // Pumps events in slices of at most 50 ms until the arguments arrive or 10 s pass, so a lost
    // message ends in failed checks rather than a hang.
    while (got_args.empty() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    second.join();
    EXPECT_TRUE(sent) << sent.error();
    EXPECT_EQ(got_args, args);
    EXPECT_EQ(got_folder, "/work dir");
}

TEST(SingleInstance, NoRunningInstanceIsAFailureNotAHang)
{
    test::TempHome home;
    std::filesystem::create_directories(home.runtime_dir());
    std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
    EXPECT_FALSE(QtSingleInstance("test.instance").send_to_first({"/usr/bin/q"}, "/"));
}

TEST(SingleInstance, MessageFraming)
{
    const std::string message = QtSingleInstance::encode_message({"a", "bc"}, "/w");
    // The first four bytes hold the payload length, 8, most significant byte first. The payload is
    // the folder and then each argument, each ended by a NUL: "/w" 2+1, "a" 1+1, "bc" 2+1.
    // decode_message takes the payload without its prefix and returns the arguments as first, and
    // it refuses an empty payload.
    EXPECT_EQ(message, std::string("\0\0\0\x08/w\0a\0bc\0", 12));
    auto decoded = QtSingleInstance::decode_message(std::string_view(message).substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first, (std::vector<std::string>{"a", "bc"}));
    EXPECT_FALSE(QtSingleInstance::decode_message(""));
    EXPECT_FALSE(QtSingleInstance::decode_message("/w\0a"));
}

}  // namespace
}  // namespace qm::desktop
