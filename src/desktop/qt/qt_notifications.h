#pragma once
// System notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus).
//
// Main thread (QtDBus' session connection); each call waits for the server's answer.
#include <string>
#include <string_view>

#include "desktop/desktop.h"

namespace qm::desktop {

// Posts one notification. The title is sent as it is (servers show it as plain text); the body is
// sent with its markup characters escaped, since servers may read the body as markup. Fails with
// the bus's error text, e.g. when no notification server runs.
DesktopResult<void> post_notification(std::string_view app_name, std::string_view title, std::string_view body);

}  // namespace qm::desktop
