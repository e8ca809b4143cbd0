/*
 * Finds xdg-open on PATH and starts it detached with the URL as its sole argument, reporting a
 * missing opener or a failed start as an error.
 */
#include "desktop/qt/qt_opener.h"

#include <string>

#include "platform/process.h"

namespace qm::desktop {

DesktopResult<void> open_with_system_opener(std::string_view url)
{
    auto opener = platform::find_executable("xdg-open");
    if (!opener)
        return std::unexpected(std::string("no system opener (xdg-open) on PATH"));
    platform::SpawnOptions options;
    options.program = *opener;
    options.args = {std::string(url)};
    if (auto started = platform::spawn_detached(options); !started)
        return std::unexpected("the system opener did not start: " + started.error().message);
    return {};
}

}  // namespace qm::desktop
