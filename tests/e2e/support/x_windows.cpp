// The rig's view of the X display: which windows of a program it shows now, read from the X
// server itself (the window manager's frames and the tray's panel are walked through).
#include "tests/e2e/support/rig.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace qm::e2e {

namespace {

using namespace std::chrono_literals;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Xlib ends the process on a protocol error by default; a window that goes away while it is
// being read is an ordinary event here.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

bool has_class(Display* display, Window window, const QString& window_class)
{
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint))
        return false;
    const bool same = (hint.res_class && window_class == QLatin1String(hint.res_class))
        || (hint.res_name && window_class == QLatin1String(hint.res_name));
    XFree(hint.res_name);
    XFree(hint.res_class);
    return same;
}

bool is_tooltip(Display* display, Window window)
{
    const Atom type_property = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom tooltip = XInternAtom(display, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, type_property, 0, 32, False, XA_ATOM, &actual, &format, &count, &after,
                           &data)
            != Success
        || !data)
        return false;
    bool found = false;
    if (format == 32)
        for (unsigned long i = 0; i < count; ++i)
            found = found || reinterpret_cast<Atom*>(data)[i] == tooltip;
    XFree(data);
    return found;
}

void collect(Display* display, Window root, Window window, const QString& window_class, std::vector<ShownWindow>& shown)
{
    XWindowAttributes attributes{};
    // Viewable: mapped, and so are all its ancestors; a window that is not cannot hold a shown one.
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return;
    if (window != root && has_class(display, window, window_class)) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        shown.push_back({WindowRect{x, y, attributes.width, attributes.height}, attributes.override_redirect != 0,
                         is_tooltip(display, window)});
    }
    Window root_back = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root_back, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; ++i)
        collect(display, root, children[i], window_class, shown);
    if (children)
        XFree(children);
}

bool overlaps(const WindowRect& a, const WindowRect& b)
{
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The tray icon is the program's one small window (a tooltip aside).
bool is_tray_icon(const ShownWindow& window)
{
    return !window.tooltip && window.rect.width > 0 && window.rect.width <= 64 && window.rect.height <= 64;
}

std::optional<WindowRect> tray_icon_among(const std::vector<ShownWindow>& shown)
{
    for (const ShownWindow& window : shown)
        if (is_tray_icon(window))
            return window.rect;
    return std::nullopt;
}

}  // namespace

std::vector<ShownWindow> shown_windows(const QString& window_class)
{
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display)
        return {};
    XSetErrorHandler(ignore_x_error);
    std::vector<ShownWindow> shown;
    const Window root = DefaultRootWindow(display.get());
    collect(display.get(), root, root, window_class, shown);
    return shown;
}

std::optional<WindowRect> program_tray_icon()
{
    std::optional<WindowRect> icon;
    wait_until([&] { return (icon = tray_icon_among(shown_windows(program_window_class))).has_value(); }, 15s);
    return icon;
}

bool click_program_tray(int button)
{
    std::optional<WindowRect> icon;
    // Tooltips are left out: they are never placed under the pointer.
    const auto icon_free = [&] {
        const auto shown = shown_windows(program_window_class);
        icon = tray_icon_among(shown);
        if (!icon)
            return false;
        for (const ShownWindow& window : shown)
            if (!is_tray_icon(window) && !window.tooltip && overlaps(window.rect, *icon))
                return false;
        return true;
    };
    if (!wait_until(icon_free, 15s))
        return false;
    // Qt takes a press of the same button within its double-click time and a few pixels of the
    // last one for a double click. Each click lands on the other half of the icon from the last,
    // which is farther off than that, so it is a click of its own however soon it follows.
    static bool right_half = false;
    right_half = !right_half;
    const int x = icon->x + (right_half ? icon->width * 3 / 4 : icon->width / 4);
    return run_tool("xdotool",
                    {"mousemove", QString::number(x), QString::number(icon->y + icon->height / 2), "click",
                     QString::number(button)});
}

std::optional<WindowRect> open_program_menu()
{
    for (const ShownWindow& window : shown_windows(program_window_class))
        if (window.override_redirect && !window.tooltip && !is_tray_icon(window))
            return window.rect;
    return std::nullopt;
}

}  // namespace qm::e2e
