/*
 * Runs the capture ("eyes") and injection ("hands") threads against a fake display to check how a
 * monitor is chosen and chosen again, which failures stop the threads from starting, and how
 * action lists are injected in order. It also covers the two pure helpers that turn a fractional
 * position into a pixel and pace frame requests for a live session.
 */
#include "screen/threads.h"

#include <gtest/gtest.h>

#include "tests/screen/fakes.h"
#include "tests/support/test_support.h"

namespace qm::screen {
namespace {

using test::FakeDisplay;

TEST(ScreenThreads, EyesPickThePrimaryAndPickAgain)
{
    auto display = std::make_shared<FakeDisplay>();
    // The second monitor is primary, so captures start from its origin 32,0.
    display->monitors = {{0, 0, 32, 16, false}, {32, 0, 32, 16, true}};
    ScreenFacilities facilities;
    test::use_fakes(facilities, display);
    auto link = start_screen_threads(facilities);
    ASSERT_TRUE(link);

    // The first 100 requests keep the monitor chosen at start; the display change below is seen
    // only on the 101st.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(request_frame(*link));
    // The new primary is taken up by the 101st request.
    {
        // The display is locked because the eyes thread reads its monitors.
        std::lock_guard lock(display->mutex);
        display->monitors = {{0, 0, 32, 16, true}, {32, 0, 32, 16, false}};
    }
    auto frame = request_frame(*link);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 32u);
    auto captured = display->captured();
    ASSERT_EQ(captured.size(), 101u);
    EXPECT_EQ(captured[99], "32,0");
    EXPECT_EQ(captured[100], "0,0");

    // After a failure the very next request picks again.
    {
        std::lock_guard lock(display->mutex);
        display->capture_fails = true;
    }
    // A failed capture is reported as capture_failed, and the next request chooses a monitor
    // afresh.
    EXPECT_EQ(request_frame(*link).error(), ResultCode::capture_failed);
    {
        std::lock_guard lock(display->mutex);
        display->capture_fails = false;
        // When no monitor is marked primary, the first one in the list is chosen.
        display->monitors = {{5, 5, 8, 8, std::nullopt}, {9, 9, 8, 8, std::nullopt}};
    }
    EXPECT_TRUE(request_frame(*link));
    EXPECT_EQ(display->captured().back(), "5,5");  // none says primary: the first
}

TEST(ScreenThreads, NoMonitorOrNoInjectorFailsTheStart)
{
    auto display = std::make_shared<FakeDisplay>();
    display->monitors.clear();
    ScreenFacilities facilities;
    test::use_fakes(facilities, display);
    // With no monitor at all the start fails, and it also fails when the injector cannot be made.
    EXPECT_EQ(start_screen_threads(facilities).error(), ResultCode::screen_failed);

    display->monitors = {{0, 0, 8, 8, true}};
    facilities.injector = []() -> std::expected<std::unique_ptr<Injector>, std::string> {
        return std::unexpected(std::string("no XTest"));
    };
    EXPECT_EQ(start_screen_threads(facilities).error(), ResultCode::screen_failed);
}

TEST(ScreenThreads, HandsInjectListsInOrderAndReleasesPastFailures)
{
    auto display = std::make_shared<FakeDisplay>();
    // Every "key a" injection fails, both down and up.
    display->fail_on = "key a";
    ScreenFacilities facilities;
    test::use_fakes(facilities, display);
    auto link = start_screen_threads(facilities);
    ASSERT_TRUE(link);
    ScreenLink& l = **link;
    // [move, key, text] whose key fails: the move went in, the text did not.
    EXPECT_TRUE(
        l.hands.send(ActionList{{MoveAction{1, 1}, KeyAction{InputKey::of_char(U'a'), true}, TextAction{"x"}}, false}));
    // A scroll injects its vertical part before its horizontal part.
    EXPECT_TRUE(l.hands.send(ActionList{{ScrollAction{3, -2}}, false}));
    // A release list goes on past a failed release.
    EXPECT_TRUE(l.hands.send(
        ActionList{{KeyAction{InputKey::of_char(U'a'), false}, ButtonAction{0, ButtonKind::release}}, true}));
    // Dropping the last holder lets the hands thread finish its queue before it ends, so all three
    // lists still reach the journal.
    link->reset();  // the last holder: the thread injects what is queued, then ends
    ASSERT_TRUE(qm::test::eventually([&] { return display->journal().size() >= 6; }));
    const std::vector<std::string> expected = {
        "size",      "move 1919 1079",    "key a down (failed)", "vscroll -2",
        "hscroll 3", "key a up (failed)", "button 0 release",
    };
    ASSERT_TRUE(qm::test::eventually([&] { return display->journal() == expected; }));
}

TEST(ScreenThreads, PositionToPixels)
{
    // The fraction is scaled to the size and clamped to the last pixel: 0.5 × 1920 = 960, 1 × 1920
    // becomes 1919, 2 × 100 becomes 99, 0.7 × 1 rounds down to 0, and a zero size gives 0.
    EXPECT_EQ(position_to_pixels(1920, 0), 0);
    EXPECT_EQ(position_to_pixels(1920, 0.5), 960);
    EXPECT_EQ(position_to_pixels(1920, 1), 1919);
    EXPECT_EQ(position_to_pixels(1, 0.7), 0);
    EXPECT_EQ(position_to_pixels(0, 1), 0);
    EXPECT_EQ(position_to_pixels(100, 2), 99);
}

TEST(ScreenFrames, Pacing)
{
    std::optional<ScreenSession> slot;
    ASSERT_EQ(begin_screen_session(slot, "sc_aaaaaaaaaaaaaaaa", 0), BeginResult::begun);
    const std::string id = "sc_aaaaaaaaaaaaaaaa";
    // A session that is not yet live, or a request naming another id, gets "ended".
    EXPECT_EQ(pace_frame(slot, id, 10).gate, FrameGate::ended);  // not live yet
    ASSERT_TRUE(mark_session_live(slot, id, 10));
    EXPECT_EQ(pace_frame(slot, "sc_bbbbbbbbbbbbbbbb", 10).gate, FrameGate::ended);
    // Proceeding records the frame time and marks a frame in flight, so the next request is "busy"
    // until clear_frame_in_flight.
    EXPECT_EQ(pace_frame(slot, id, 1000).gate, FrameGate::proceed);
    EXPECT_EQ(pace_frame(slot, id, 1030).gate, FrameGate::busy);
    clear_frame_in_flight(slot, id);
    FramePace wait = pace_frame(slot, id, 1030);
    EXPECT_EQ(wait.gate, FrameGate::wait);
    // Frames are spaced 100 ms apart: from the frame at 1000, a request at 1030 waits 70 ms, and
    // one at 1031 waits 69.
    EXPECT_EQ(wait.wait_ms, 70u);
    EXPECT_EQ(pace_frame(slot, id, 1031).wait_ms, 69u);  // a wait does not mark the session
    EXPECT_EQ(pace_frame(slot, id, 1100).gate, FrameGate::proceed);
    EXPECT_EQ(*slot->last_frame_ms, 1100u);
}

}  // namespace
}  // namespace qm::screen
