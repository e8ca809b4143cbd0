/*
 * Shows a top-level Qt window on every virtual desktop by setting the _NET_WM_DESKTOP property
 * through Qt's own X11 display, returning early when there is no X11 application, no display or no
 * window.
 */
#include "desktop/qt/qt_x11_window.h"

#include <QGuiApplication>
#include <QWidget>

// Xlib last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qm::desktop {

void set_on_all_workspaces(QWidget* window)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display() || !window)
        return;
    Display* display = x11->display();
    // winId() creates the native window if the widget has none yet.
    auto id = static_cast<Window>(window->winId());
    Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
    unsigned long all = 0xFFFFFFFFul;
    XChangeProperty(display, id, desktop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&all), 1);
    XFlush(display);
}

}  // namespace qm::desktop
