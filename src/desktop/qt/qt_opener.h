#pragma once
// The system opener: xdg-open, found on PATH by us, started detached with the URL as its one
// argument (never a shell word), so that it may outlive the program.
//
// Threads: any thread; blocks only while the opener is being started.
#include <string_view>

#include "desktop/desktop.h"

namespace qm::desktop {

DesktopResult<void> open_with_system_opener(std::string_view url);

}  // namespace qm::desktop
