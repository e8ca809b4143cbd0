#pragma once
// Deep links on a freedesktop desktop: a desktop entry in $XDG_DATA_HOME/applications that
// declares the program as the handler of "x-scheme-handler/<scheme>", made the default handler of
// each scheme in $XDG_CONFIG_HOME/mimeapps.list (the file that xdg-open consults first). The
// browser then starts the program with the link as its one argument; the single-instance service
// hands such a start to the running instance.
//
// Plain functions; safe on any thread (they only touch files).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.h"

namespace qm::platform {

// Writes "<entry.file_stem>.desktop" (NoDisplay, MimeType listing the schemes, Exec ending in the
// link's field code) and sets it as the default handler of every scheme in mimeapps.list; other
// lines of mimeapps.list are kept.
[[nodiscard]] std::expected<void, std::string> register_url_schemes(const LaunchEntry& entry,
                                                                    const std::vector<std::string>& schemes);

// The link a start hands over: the one argument after the program path, when it reads as a URL
// whose scheme (compared without regard to case) is one of the schemes. Nothing with no argument,
// with two or more, or with anything else.
std::optional<std::string> deep_link_in_arguments(const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& schemes);

// Updates mimeapps.list's text: in [Default Applications], "<mime>=<desktop file>" for each mime
// type, replacing earlier values of those keys; everything else stays as it was.
std::string set_default_handlers(std::string_view mimeapps, const std::vector<std::string>& mime_types,
                                 std::string_view desktop_file);

}  // namespace qm::platform
