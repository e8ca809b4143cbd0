#pragma once
// The general commands that need only the windows and the application: desktop_os, desktop_hide,
// desktop_fit, desktop_open and desktop_quit. Each answers like a command body (a JSON value, or
// a failure text that rejects the call).
//
// Threads: main thread only (they all run at once).
#include <optional>
#include <string>
#include <string_view>

#include "core/command_result.h"

namespace qm {

class Desktop;

// The largest path desktop_open takes, in bytes.
inline constexpr std::size_t max_open_path_bytes = 512;

// The operating system's word for this build.
CommandResult desktop_os();
// Hides the companion window when it exists.
CommandResult desktop_hide(Desktop& app);
// Sets the companion window's height (kept between 160 and 720) at its width of 360, and places
// it again when it is visible; never shows it.
CommandResult desktop_fit(Desktop& app, double height);
// Shows the main window at a path of the web application; "not_ours" for any path that does not
// stay on the web application's origin.
CommandResult desktop_open(Desktop& app, std::string_view path);
// Ends the program with exit code 0.
CommandResult desktop_quit(Desktop& app);

// The URL of the path on the web application's origin: the path must be 1 to 512 bytes and begin
// with "/", and joining it must keep the origin ("//host" and "/\host" name another host).
std::optional<std::string> resolve_app_path(std::string_view path);

// A number in its shortest decimal form without an exponent: 300, 300.5, 0.0001.
std::string shortest_decimal(double value);

}  // namespace qm
