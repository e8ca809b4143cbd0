/*
 * Opens a URL with xdg-open: the command is looked up on PATH and started detached with the URL as
 * its one argument. Only a missing opener or a failed start is reported, not what the opener does
 * afterwards.
 */
#include "platform/desktop/qt/qt_opener.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"

namespace qm::desktop {

DesktopResult<void> open_with_system_opener(std::string_view url)
{
    const char* path = std::getenv("PATH");
    std::error_code error;
    // The current folder is the base for resolving the command. When it cannot be read, "/" is
    // used instead and the lookup still goes ahead.
    auto here = std::filesystem::current_path(error);
    auto opener = platform::resolve_command("xdg-open", path ? std::optional<std::string_view>(path) : std::nullopt,
                                            error ? std::filesystem::path("/") : here);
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
