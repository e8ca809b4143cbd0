#pragma once
// Desktop entries the program writes for itself: the start-at-login entry under
// $XDG_CONFIG_HOME/autostart and the deep-link handler under $XDG_DATA_HOME/applications, made
// the default handler of its schemes in $XDG_CONFIG_HOME/mimeapps.list. Files are written to a
// ".tmp" sibling and renamed into place.
//
// Any thread; no state of its own.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop.h"

namespace qm::desktop {

// A path as one Exec word of a desktop entry: quoted, with ", `, $ and \ escaped (and the
// backslashes doubled again by the key-file level), % doubled.
std::string desktop_exec_word(std::string_view path);

struct AutostartEntry {
    std::string file_stem;   // the application identifier
    std::string name;        // the login item's name
    std::string program;     // absolute path of the executable
    std::vector<std::string> args;  // "--autostart"
};

DesktopResult<void> write_autostart_entry(const AutostartEntry& entry);
DesktopResult<void> remove_autostart_entry(std::string_view file_stem);
// True when the entry exists (the state is read back from the file).
DesktopResult<bool> autostart_entry_exists(std::string_view file_stem);

// Writes the handler entry and makes it the default for each scheme.
DesktopResult<void> register_scheme_handler(std::string_view file_stem, std::string_view name,
                                            std::string_view program, const std::vector<std::string>& schemes);

// mimeapps.list with "x-scheme-handler/<scheme>=<desktop file>" set under [Default Applications],
// other lines and sections kept.
std::string set_default_handlers(std::string_view mimeapps, const std::vector<std::string>& mime_types,
                                 std::string_view desktop_file);

}  // namespace qm::desktop
