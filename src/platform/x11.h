#pragma once
// The X11 basics shared by the program's own display connections (screen capture, input
// injection): thread support switched on before any connection exists, and one process-wide
// error handler that records an error for the thread that caused it and never ends the program.
//
// Threads: init_x11_threads runs once on the main thread at the very start of main, before Qt or
// anything else touches X. The rest is safe on any thread; each thread uses its own connection.
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace qm::platform {

// XInitThreads, once; call before anything else opens a display.
void init_x11_threads();

// Installs the recording error handler (again, in case a library replaced it).
void install_x11_error_handler();

// The last X error the calling thread's requests caused since the last take, as a short text
// ("BadMatch (request 73)"), or empty; taking clears it.
std::string take_x11_error();

struct DisplayCloser {
    void operator()(_XDisplay* display) const;
};
using DisplayHandle = std::unique_ptr<_XDisplay, DisplayCloser>;

// A new connection to the display named by DISPLAY, with the error handler installed; null when
// it cannot be opened.
DisplayHandle open_x11_display();

// One monitor as XRandR lists it, in root-window pixels.
struct X11Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

// The monitors of the display's default screen in XRandR's order; the whole root window as one
// monitor when the server lacks XRandR. Empty when nothing can be listed.
std::vector<X11Monitor> list_x11_monitors(_XDisplay* display);

// The main display: the primary monitor, else the first listed; none when there is no monitor.
std::optional<X11Monitor> main_x11_monitor(_XDisplay* display);

// Whether the desktop session is one where an X capture shows the user's windows: a Wayland
// session (XDG_SESSION_TYPE "wayland", or WAYLAND_DISPLAY set without an X11 session type) or a
// missing DISPLAY gives false.
bool is_x11_session();

}  // namespace qm::platform
