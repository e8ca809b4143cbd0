#pragma once
// Window properties Qt has no API for, set through the X11 connection Qt already holds.
// Main thread only.
class QWidget;

namespace qm::desktop {

// Shows the top-level window on every virtual desktop (_NET_WM_DESKTOP = all). Does nothing off
// X11. Call before the window is first shown.
void set_on_all_workspaces(QWidget* window);

}  // namespace qm::desktop
