/*
 * Command bodies for the companion window, the main window, the OS word and quitting, each reading
 * and changing windows through `Desktop` and answering null on success; `resolve_app_path` guards
 * the one page-given path that `desktop_open` loads.
 */
#include "shell/general_commands.h"

#include <algorithm>
#include <charconv>

#include "core/debug_log.h"
#include "core/url.h"
#include "desktop/desktop.h"
#include "platform/os.h"
#include "shell/windows.h"

namespace qm {

namespace {

constexpr double companion_width = 360;
constexpr double min_companion_height = 160;
constexpr double max_companion_height = 720;

}  // namespace

// With no precision given, `to_chars` in fixed form writes the shortest digits that read back to
// the same double; the longest such text (the smallest subnormal) is about 330 characters, so 400
// fits any finite value.
std::string shortest_decimal(double value)
{
    char text[400];
    auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    if (error != std::errc())
        return std::to_string(value);
    return std::string(text, end);
}

CommandResult desktop_os()
{
    return nlohmann::ordered_json(std::string(platform::os_word));
}

CommandResult desktop_hide(Desktop& app)
{
    if (app.has_window(companion_window_label))
        (void)app.hide_window(companion_window_label);
    return nullptr;
}

CommandResult desktop_fit(Desktop& app, double height)
{
    write_debug_line("fit " + shortest_decimal(height));
    if (!app.has_window(companion_window_label))
        return nullptr;
    // The height is clamped, not rejected: 50 becomes 160 and 1000 becomes 720.
    double kept = std::min(std::max(height, min_companion_height), max_companion_height);
    (void)app.set_window_inner_size(companion_window_label, LogicalSize{companion_width, kept});
    // A visibility that cannot be read counts as hidden, so the window is only resized.
    auto visible = app.is_window_visible(companion_window_label);
    if (visible && *visible)
        position_companion_window(app);
    return nullptr;
}

std::optional<std::string> resolve_app_path(std::string_view path)
{
    // The cheap tests come before any URL parsing.
    if (path.empty() || path.size() > max_open_path_bytes || path.front() != '/')
        return std::nullopt;
    auto joined = url::join_url(url::parse_app_url(), path);
    if (!joined || !url::check_same_origin(*joined))
        return std::nullopt;
    return joined->href();
}

CommandResult desktop_open(Desktop& app, std::string_view path)
{
    std::optional<std::string> target = resolve_app_path(path);
    if (!target)
        return command_failure("not_ours");
    show_main_window(app, *target);
    return nullptr;
}

CommandResult desktop_quit(Desktop& app)
{
    app.quit(0);
    return nullptr;
}

}  // namespace qm
