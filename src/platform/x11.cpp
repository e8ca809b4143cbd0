/*
 * Sets up Xlib for the program's own connections. XInitThreads runs once, and a process-wide error
 * handler stores each error's text in a thread-local slot that take_x11_error collects.
 * open_x11_display runs both before XOpenDisplay, so every connection it returns has thread
 * support and the recording handler. Monitors come from XRandR, with the whole root window used
 * when that gives nothing. The session check reads only environment variables.
 */
#include "platform/x11.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qm::platform {

namespace {

// Kept per thread because Xlib calls the handler on the thread whose request is being processed. A
// newer error overwrites one that was not yet taken.
thread_local std::string t_last_error;

// Records the error for the thread that is reading its connection and goes on: the default
// handler ends the program, and a stale monitor rectangle (a monitor unplugged mid-capture) is
// reason enough for a BadMatch.
int record_x11_error(Display* display, XErrorEvent* event)
{
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    t_last_error = std::string(text) + " (request " + std::to_string(event->request_code) + ")";
    return 0;
}

std::string_view env_text(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable reads as empty, so callers treat unset and set-to-empty alike.
    return value ? std::string_view(value) : std::string_view();
}

}  // namespace

void init_x11_threads()
{
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
}

void install_x11_error_handler()
{
    XSetErrorHandler(record_x11_error);
}

std::string take_x11_error()
{
    // Clearing after the move leaves the slot empty, because a moved-from string is only valid,
    // not guaranteed empty.
    std::string error = std::move(t_last_error);
    t_last_error.clear();
    return error;
}

void DisplayCloser::operator()(_XDisplay* display) const
{
    if (display)
        XCloseDisplay(display);
}

DisplayHandle open_x11_display()
{
    init_x11_threads();
    install_x11_error_handler();
    // A null result from XOpenDisplay gives a null handle, and DisplayCloser skips closing it.
    return DisplayHandle(XOpenDisplay(nullptr));
}

std::vector<X11Monitor> list_x11_monitors(Display* display)
{
    std::vector<X11Monitor> monitors;
    if (!display)
        return monitors;
    const Window root = DefaultRootWindow(display);
    int event_base = 0;
    int error_base = 0;
    if (XRRQueryExtension(display, &event_base, &error_base)) {
        int count = 0;
        // True asks for active monitors only. Entries with zero width or height are dropped, and
        // if none remain the code falls through to the root window.
        XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
        if (info) {
            for (int i = 0; i < count; ++i) {
                if (info[i].width > 0 && info[i].height > 0)
                    monitors.push_back({info[i].x, info[i].y, info[i].width, info[i].height, info[i].primary != 0});
            }
            XRRFreeMonitors(info);
            if (!monitors.empty())
                return monitors;
        }
    }
    // Without XRandR, or with no usable monitor from it, the root window's size at 0,0 counts as
    // one primary monitor.
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, root, &attributes) && attributes.width > 0 && attributes.height > 0)
        monitors.push_back({0, 0, attributes.width, attributes.height, true});
    return monitors;
}

std::optional<X11Monitor> main_x11_monitor(Display* display)
{
    const std::vector<X11Monitor> monitors = list_x11_monitors(display);
    for (const X11Monitor& monitor : monitors) {
        if (monitor.primary)
            return monitor;
    }
    if (monitors.empty())
        return std::nullopt;
    return monitors.front();
}

bool is_x11_session()
{
    const std::string_view type = env_text("XDG_SESSION_TYPE");
    if (type == "wayland")
        return false;
    // A set WAYLAND_DISPLAY is overridden only by session type "x11". For example, an empty type
    // with WAYLAND_DISPLAY=wayland-0 and DISPLAY=:0 gives false.
    if (!env_text("WAYLAND_DISPLAY").empty() && type != "x11")
        return false;
    return !env_text("DISPLAY").empty();
}

}  // namespace qm::platform
