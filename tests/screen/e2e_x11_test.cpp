// Capture and injection against the real X server of the test display: the pixels of a window the
// test paints, rows of a capture arriving from the top, areas off the screen failing the capture,
// the pointer where a move puts it, buttons and keys held and let go, and a character the keyboard
// layout lacks typed through a spare keycode that is unbound again afterwards, and characters the
// layout lacks arriving at a client that reads its events late.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "core/utf8.h"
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

// An invisible window over the whole screen, mapped and on top, that receives the given events.
Window input_catcher(Display* display, long events)
{
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = events | StructureNotifyMask;
    const Window root = DefaultRootWindow(display);
    Window window = XCreateWindow(display, root, 0, 0, DisplayWidth(display, DefaultScreen(display)),
                                  DisplayHeight(display, DefaultScreen(display)), 0, CopyFromParent, InputOnly,
                                  CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display, window);
    XEvent mapped{};
    XWindowEvent(display, window, StructureNotifyMask, &mapped);
    while (mapped.type != MapNotify)
        XWindowEvent(display, window, StructureNotifyMask, &mapped);
    return window;
}

// A window of one colour above everything else, drawn before this returns.
Window coloured_window(Display* display, int x, int y, unsigned width, unsigned height, unsigned long pixel)
{
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixel;
    Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
    return window;
}

// The test display, a capturer on a connection of its own and the monitor it picks.
class ScreenX11Capture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test.display) << "no display";
        auto made = make_x11_capturer();
        ASSERT_TRUE(made) << made.error();
        capturer = std::move(*made);
        auto picked = pick_capture_monitor(*capturer);
        ASSERT_TRUE(picked);
        monitor = *picked;
    }

    TestDisplay test;
    std::unique_ptr<Capturer> capturer;
    CaptureMonitor monitor;
};

TEST_F(ScreenX11Capture, CapturesWhatIsOnScreen)
{
    // A window of a colour whose channels all differ: red 200, green 30, blue 90 on a 24-bit
    // TrueColor screen.
    const Window window = coloured_window(test.display, monitor.x + 20, monitor.y + 20, 64, 48, 0x00c81e5a);

    std::array<std::uint8_t, 3> seen{};
    const bool painted = qm::test::eventually([&] {
        auto pixels = capturer->capture(monitor);
        if (!pixels || pixels->width != monitor.width || pixels->height != monitor.height)
            return false;
        seen = pixels->rgb(50, 40);
        return seen == std::array<std::uint8_t, 3>{200, 30, 90};
    });
    EXPECT_TRUE(painted) << int(seen[0]) << "," << int(seen[1]) << "," << int(seen[2]);
    XDestroyWindow(test.display, window);
    XSync(test.display, False);

    FrameEncoder encoder;
    auto frame = encoder.encode(*capturer->capture(monitor));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, std::min<std::uint32_t>(monitor.width, 1600));
}

// A capture handed over while its rows arrive: rows near the top are there after a short wait,
// those at the bottom after the wait for all, and a capture left half read does not disturb the
// next one.
TEST_F(ScreenX11Capture, RowsArriveFromTheTop)
{
    ASSERT_GE(monitor.height, 200u);

    const Window top = coloured_window(test.display, monitor.x + 10, monitor.y + 4, 40, 8, 0x00c81e5a);
    const Window bottom = coloured_window(test.display, monitor.x + 10,
                                          monitor.y + static_cast<int>(monitor.height) - 12, 40, 8, 0x00145ab4);
    const bool seen = qm::test::eventually([&] {
        // One left with only its first rows taken, the next read whole.
        auto abandoned = capturer->capture_arriving(monitor);
        if (!abandoned || !abandoned->rows->wait(1))
            return false;
        auto arriving = capturer->capture_arriving(monitor);
        if (!arriving || !arriving->rows->wait(12))
            return false;
        if (arriving->pixels.rgb(20, 8) != std::array<std::uint8_t, 3>{200, 30, 90})
            return false;
        return arriving->rows->wait(monitor.height)
            && arriving->pixels.rgb(20, monitor.height - 8) == std::array<std::uint8_t, 3>{20, 90, 180};
    });
    EXPECT_TRUE(seen);
    XDestroyWindow(test.display, top);
    XDestroyWindow(test.display, bottom);
    XSync(test.display, False);

    FrameEncoder encoder;
    auto arriving = capturer->capture_arriving(monitor);
    ASSERT_TRUE(arriving) << arriving.error();
    auto frame = encoder.encode(arriving->pixels, *arriving->rows);
    ASSERT_TRUE(frame) << to_string(frame.error());
    EXPECT_EQ(frame->width, std::min<std::uint32_t>(monitor.width, 1600));
}

// An area that is wholly or partly off the screen (a monitor just unplugged) fails with the
// server's error as a whole read gets it; one whose first rows are still there fails the rows'
// wait, so the frame is a capture failure; and the capturer goes on with good areas.
TEST_F(ScreenX11Capture, AreasOffTheScreenFailTheCapture)
{
    const auto screen_height = static_cast<std::int32_t>(DisplayHeight(test.display, DefaultScreen(test.display)));

    const CaptureMonitor below{0, screen_height + 10, 64, 64, std::nullopt};
    const CaptureMonitor straddling{0, screen_height - 32, 64, 64, std::nullopt};
    for (const CaptureMonitor& area : {below, straddling}) {
        SCOPED_TRACE(area.y);
        auto whole = capturer->capture(area);
        ASSERT_FALSE(whole);
        EXPECT_TRUE(whole.error().starts_with("BadMatch")) << whole.error();
    }
    EXPECT_FALSE(capturer->capture_arriving(below));
    auto arriving = capturer->capture_arriving(straddling);
    ASSERT_TRUE(arriving) << arriving.error();
    EXPECT_FALSE(arriving->rows->wait(64));
    // Failed rows stay failed, and the encoder sees a capture failure.
    FrameEncoder encoder;
    auto frame = encoder.encode(arriving->pixels, *arriving->rows);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), ResultCode::capture_failed);

    for (int i = 0; i < 3; ++i) {
        auto pixels = capturer->capture(monitor);
        ASSERT_TRUE(pixels) << pixels.error();
        EXPECT_EQ(pixels->height, monitor.height);
    }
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
    // A window of the test's own takes the clicks, so that the window manager never sees a click
    // on the desktop (a right click there opens its menu, which then holds the keyboard).
    Window catcher = input_catcher(test.display, ButtonPressMask | ButtonReleaseMask);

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
    XDestroyWindow(test.display, catcher);
    XSync(test.display, False);
}

// A client that reads its queue only after the input is over, and looks each press up in the
// keyboard mapping as the server has it then: the characters typed through spare keycodes must
// still be found there.
TEST(ScreenX11, LateReaderFindsCharactersTypedThroughSpareKeycodes)
{
    TestDisplay test;
    ASSERT_TRUE(test.display) << "no display";
    Display* d = test.display;
    Window window = input_catcher(d, KeyPressMask);
    XEvent event{};
    ASSERT_TRUE(qm::test::eventually([&] {
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        return focus == window;
    }));

    ASSERT_EQ(XKeysymToKeycode(d, XK_ntilde), 0) << "the layout already types it";
    auto injector = make_x11_injector();
    ASSERT_TRUE(injector) << injector.error();
    // Typed as text, and pressed and let go as keys: each character the layout lacks is pressed
    // and released before the client has read anything.
    const std::vector<KeySym> wanted = {XK_ntilde, 0x010003A9 /* U+03A9 */, XK_ntilde, XK_a};
    ASSERT_TRUE(inject_action(**injector, TextAction{"\u00f1\u03a9"}));
    ASSERT_TRUE((*injector)->key(InputKey::of_char(U'\u00f1'), true));
    ASSERT_TRUE((*injector)->key(InputKey::of_char(U'\u00f1'), false));
    ASSERT_TRUE((*injector)->key(InputKey::of_char(U'a'), true));
    ASSERT_TRUE((*injector)->key(InputKey::of_char(U'a'), false));

    std::vector<KeyCode> pressed;
    EXPECT_TRUE(qm::test::eventually([&] {
        while (XPending(d)) {
            XNextEvent(d, &event);
            if (event.type == KeyPress)
                pressed.push_back(static_cast<KeyCode>(event.xkey.keycode));
        }
        return pressed.size() >= wanted.size();
    }));
    std::vector<KeySym> seen;
    for (KeyCode keycode : pressed) {
        int per_keycode = 0;
        KeySym* map = XGetKeyboardMapping(d, keycode, 1, &per_keycode);
        seen.push_back(map && per_keycode > 0 ? map[0] : NoSymbol);
        if (map)
            XFree(map);
    }
    EXPECT_EQ(seen, wanted);
    // The session's end unbinds them.
    injector->reset();
    EXPECT_TRUE(qm::test::eventually([&] {
        TestDisplay fresh;
        return fresh.display && XKeysymToKeycode(fresh.display, XK_ntilde) == 0;
    }));
    XDestroyWindow(d, window);
    XSync(d, False);
}

// With every spare keycode holding a character, a new character takes the keycode of the one used
// least recently; the others stay bound.
TEST(ScreenX11, SpareKeycodesGoLeastRecentlyUsedFirst)
{
    TestDisplay test;
    ASSERT_TRUE(test.display) << "no display";
    Display* d = test.display;
    Window window = input_catcher(d, KeyPressMask);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);

    int min_keycode = 0, max_keycode = 0, per_keycode = 0;
    XDisplayKeycodes(d, &min_keycode, &max_keycode);
    KeySym* map =
        XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode), max_keycode - min_keycode + 1, &per_keycode);
    ASSERT_TRUE(map);
    int spares = 0;
    for (int k = 0; k <= max_keycode - min_keycode; ++k)
        spares +=
            std::all_of(map + k * per_keycode, map + (k + 1) * per_keycode, [](KeySym s) { return s == NoSymbol; });
    XFree(map);
    ASSERT_GT(spares, 2);

    // Characters no layout types (CJK ideographs), one for each spare keycode, then the first
    // once more: the second is now the least recently used.
    auto ideograph = [](int i) { return static_cast<char32_t>(0x4E00 + i); };
    auto keysym = [&](int i) { return static_cast<KeySym>(0x01000000u | ideograph(i)); };
    auto is_bound = [](KeySym s) {
        TestDisplay fresh;
        return fresh.display && XKeysymToKeycode(fresh.display, s) != 0;
    };
    auto injector = make_x11_injector();
    ASSERT_TRUE(injector) << injector.error();
    std::string text;
    for (int i = 0; i < spares; ++i)
        append_utf8(text, ideograph(i));
    append_utf8(text, ideograph(0));
    ASSERT_TRUE((*injector)->type_text(text));
    EXPECT_TRUE(is_bound(keysym(0)) && is_bound(keysym(1)) && is_bound(keysym(spares - 1)));

    std::string one_more;
    append_utf8(one_more, ideograph(spares));
    ASSERT_TRUE((*injector)->type_text(one_more));
    EXPECT_TRUE(is_bound(keysym(spares)));
    EXPECT_FALSE(is_bound(keysym(1)));
    EXPECT_TRUE(is_bound(keysym(0)));
    EXPECT_TRUE(is_bound(keysym(2)));

    injector->reset();
    EXPECT_FALSE(is_bound(keysym(0)) || is_bound(keysym(spares)));
    XDestroyWindow(d, window);
    XSync(d, False);
}

}  // namespace
}  // namespace qm::screen
