#pragma once
// The Qt implementation of the application handle: QWebEngineView windows by label sharing one
// persistent profile, the page bridge (one QWebChannel per page, top frame only) with its grant
// check, the local page scheme, events to pages, and the tray, shortcuts, dialogs, second
// starts, notifications and opener through their Qt classes.
//
// Threads: make_qt_desktop() and the Desktop it returns live on the main thread, after the
// QApplication exists; register_local_page_scheme() (qt_local_pages.h) runs before it exists.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "desktop/desktop.h"
#include "desktop/grants.h"
#include "desktop/qt/qt_local_pages.h"
#include "desktop/qt/qt_single_instance.h"

namespace qm::desktop {

struct QtDesktopSetup {
    // Persistent web storage of the windows (cookies, local storage: the web app's login).
    std::filesystem::path profile_dir;
    PermissionResolver resolve_permission;
    LocalPages local_pages;
    // The instance that holds the single-instance lock, when start-up took it.
    std::unique_ptr<QtSingleInstance> single_instance;
    // The name of the start-at-login entry and of the deep-link handler's desktop file.
    std::string app_identifier{build::app_identifier};
    std::string app_name = "Quillomere";
};

std::unique_ptr<Desktop> make_qt_desktop(QtDesktopSetup setup);

// The end of the program, on the main thread after the event loop returned and before the
// QApplication goes: later posted work is dropped, and the windows (with their web profile, so
// its data reaches the disk), the tray, the shortcuts and the second-start listener are torn
// down. Workers may go on calling post(), emit_event() and quit() on the object, which must
// therefore not be destroyed.
void shut_down_qt_desktop(Desktop& desktop);

}  // namespace qm::desktop
