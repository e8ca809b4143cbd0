#pragma once
// Start at login on a freedesktop desktop: an entry "<name>.desktop" in $XDG_CONFIG_HOME/autostart
// that the session starts at login. The state is read back from that file, so a user who removes
// or disables the entry by hand sees it as off.
//
// Also what every desktop entry we write shares: the Exec line and string values (the files
// themselves are written with write_file_replacing, platform/files.h). Plain functions; safe on
// any thread (they only touch files).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// One program launch as a desktop entry describes it.
struct LaunchEntry {
    std::string file_stem;  // "<file_stem>.desktop"
    std::string name;  // the entry's Name= (what the user sees)
    std::filesystem::path executable;  // absolute
    std::vector<std::string> arguments;  // after the executable
};

// $XDG_CONFIG_HOME/autostart/<file_stem>.desktop
[[nodiscard]] std::expected<std::filesystem::path, std::string> autostart_file(std::string_view file_stem);

// Writes the entry (replacing an earlier one) or removes it. Removing an entry that does not
// exist succeeds.
[[nodiscard]] std::expected<void, std::string> enable_autostart(const LaunchEntry& entry);
[[nodiscard]] std::expected<void, std::string> disable_autostart(std::string_view file_stem);
// True when the entry exists and is not disabled (Hidden=true or X-GNOME-Autostart-enabled=false);
// a failure when the file exists but cannot be read.
[[nodiscard]] std::expected<bool, std::string> is_autostart_enabled(std::string_view file_stem);

// The value of an Exec= key that runs exactly these arguments: each one quoted where the desktop
// entry rules ask for it, "%" doubled, and the value's own escapes applied.
std::string desktop_entry_exec(const std::filesystem::path& executable, const std::vector<std::string>& arguments);
// A value of a string key: newlines, tabs and backslashes escaped.
std::string desktop_entry_string(std::string_view text);

// A line or value of a desktop entry without its surrounding blanks.
std::string trim_entry_text(std::string_view text);

}  // namespace qm::platform
