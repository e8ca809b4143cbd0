#pragma once
// The Qt implementation of the application handle: QWebEngineView windows by label sharing one
// persistent profile, the page bridge (one QWebChannel per page, top frame only) with its grant
// check, the local page scheme, events to pages, and the tray, shortcuts, dialogs, second
// starts, notifications and opener through their Qt classes.
//
// Threads: make_qt_desktop() and the Desktop it returns live on the main thread, after the
// QApplication exists; register_local_page_scheme() runs before it exists.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_settings.h"
#include "desktop/desktop.h"
#include "desktop/grants.h"
#include "desktop/qt/qt_single_instance.h"

namespace qm::desktop {

// The program's own pages, served under local_page_scheme.
struct LocalPages {
    // The decoded file for a key such as "/index.html"; nullopt when there is none.
    std::function<std::optional<std::string>(std::string_view key)> find_asset;
    // The content security policy of an HTML page ("" for none), put into the served document
    // as a meta element because the scheme handler cannot set response headers.
    std::function<std::string(std::string_view key)> policy_for;
};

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

// Registers the local page scheme with the web engine; must run before the QApplication exists.
void register_local_page_scheme();

std::unique_ptr<Desktop> make_qt_desktop(QtDesktopSetup setup);

// The end of the program, on the main thread after the event loop returned and before the
// QApplication goes: later posted work is dropped, and the windows (with their web profile, so
// its data reaches the disk), the tray, the shortcuts and the second-start listener are torn
// down. Workers may go on calling post(), emit_event() and quit() on the object, which must
// therefore not be destroyed.
void shut_down_qt_desktop(Desktop& desktop);

// Inserts the policy as a Content-Security-Policy meta element at the start of the document's
// head (or of the document when it has no head); the text is attribute-escaped.
std::string insert_policy_meta(std::string_view html, std::string_view policy);

}  // namespace qm::desktop
