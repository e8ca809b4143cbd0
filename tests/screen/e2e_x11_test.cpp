// Capture and injection against the real X server of the test display: the pixels of a window the
// test paints, the pointer where a move puts it, buttons and keys held and let go, and a character
// the keyboard layout lacks typed through a spare keycode that is unbound again afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "screen/frames/capture.h"
#include "screen/frames/encode.h"
#include "screen/hands/inject.h"
#include "tests/support/test_support.h"

namespace qm::screen {
namespace {

struct TestDisplay {
    Display* display = XOpenDisplay(nullptr);
    ~TestDisplay()
    {
        if (display)
            XCloseDisplay(display);
    }
};

bool key_is_down(Display* display, KeyCode keycode)
{
    char keys[32] = {};
    XQueryKeymap(display, keys);
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

unsigned pointer_mask(Display* display, int* x = nullptr, int* y = nullptr)
{
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    if (x)
        *x = rx;
    if (y)
        *y = ry;
    return mask;
}

TEST(ScreenX11, CapturesWhatIsOnScreen)
{
    TestDisplay test;
    ASSERT_TRUE(test.display) << "no display";
    auto capturer = make_x11_capturer();
    ASSERT_TRUE(capturer) << capturer.error();
    auto monitor = pick_capture_monitor(**capturer);
    ASSERT_TRUE(monitor);

    // A window of a colour whose channels all differ, above everything else.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x00c81e5a;  // red 200, green 30, blue 90 on a 24-bit TrueColor screen
    Window window =
        XCreateWindow(test.display, DefaultRootWindow(test.display), monitor->x + 20, monitor->y + 20, 64, 48, 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(test.display, window);
    XSync(test.display, False);

    std::array<std::uint8_t, 3> seen{};
    const bool painted = qm::test::eventually([&] {
        auto pixels = (*capturer)->capture(*monitor);
        if (!pixels || pixels->width != monitor->width || pixels->height != monitor->height)
            return false;
        seen = pixels->rgb(50, 40);
        return seen == std::array<std::uint8_t, 3>{200, 30, 90};
    });
    EXPECT_TRUE(painted) << int(seen[0]) << "," << int(seen[1]) << "," << int(seen[2]);
    XDestroyWindow(test.display, window);
    XSync(test.display, False);

    FrameEncoder encoder;
    auto frame = encoder.encode(*(*capturer)->capture(*monitor));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, std::min<std::uint32_t>(monitor->width, 1600));
}

TEST(ScreenX11, InjectsPointerButtonsAndKeys)
{
    TestDisplay test;
    ASSERT_TRUE(test.display) << "no display";
    auto injector = make_x11_injector();
    ASSERT_TRUE(injector) << injector.error();
    Injector& hands = **injector;
    auto size = hands.main_display_size();
    ASSERT_TRUE(size);

    ASSERT_TRUE(inject_action(hands, MoveAction{0.25, 0.5}));
    int x = 0, y = 0;
    EXPECT_TRUE(qm::test::eventually([&] {
        pointer_mask(test.display, &x, &y);
        return x == position_to_pixels(size->width, 0.25) && y == position_to_pixels(size->height, 0.5);
    })) << x
        << "," << y;

    ASSERT_TRUE(hands.mouse_button(2, ButtonKind::press));
    EXPECT_TRUE(qm::test::eventually([&] { return (pointer_mask(test.display) & Button3Mask) != 0; }));
    ASSERT_TRUE(hands.mouse_button(2, ButtonKind::release));
    EXPECT_TRUE(qm::test::eventually([&] { return (pointer_mask(test.display) & Button3Mask) == 0; }));

    // A layout key: the shift key, held and let go.
    const KeyCode shift = XKeysymToKeycode(test.display, XStringToKeysym("Shift_L"));
    ASSERT_TRUE(hands.key(InputKey::of(InputKey::Kind::shift), true));
    EXPECT_TRUE(qm::test::eventually([&] { return key_is_down(test.display, shift); }));
    ASSERT_TRUE(hands.key(InputKey::of(InputKey::Kind::shift), false));
    EXPECT_TRUE(qm::test::eventually([&] { return !key_is_down(test.display, shift); }));

    // A character no key of the layout types: bound to a spare keycode while held, and the
    // release hits that same keycode, which is unbound afterwards.
    const KeySym omega = 0x010003A9;  // U+03A9
    ASSERT_EQ(XKeysymToKeycode(test.display, omega), 0) << "the layout already types it";
    ASSERT_TRUE(hands.key(InputKey::of_char(U'\u03A9'), true));
    KeyCode bound = 0;
    EXPECT_TRUE(qm::test::eventually([&] {
        TestDisplay fresh;  // a fresh connection reads the current mapping
        bound = fresh.display ? XKeysymToKeycode(fresh.display, omega) : 0;
        return bound != 0 && key_is_down(test.display, bound);
    }));
    ASSERT_TRUE(hands.key(InputKey::of_char(U'\u03A9'), false));
    EXPECT_TRUE(qm::test::eventually([&] { return bound != 0 && !key_is_down(test.display, bound); }));
    injector->reset();
    EXPECT_TRUE(qm::test::eventually([&] {
        TestDisplay fresh;
        return fresh.display && XKeysymToKeycode(fresh.display, omega) == 0;
    }));
}

}  // namespace
}  // namespace qm::screen
