/*
 * Creates, shows and hides the program's two windows, the main window and the small companion, and
 * decides where their navigation goes. Both ensure_ functions make a window only when its label is
 * absent, so the show and toggle functions can call them every time. Closing the main window only
 * hides it, and the companion hides whenever it loses focus. That focus loss is stamped in the
 * managed state so the tray click which caused it does not reopen the companion at once.
 * Same-origin navigation stays in the windows; other addresses go to the system's handler or
 * nowhere.
 */
#include "shell/windows.h"

#include <chrono>
#include <memory>
#include <utility>

#include "core/debug_log.h"
#include "core/strict_json.h"
#include "core/url.h"
#include "shell/managed_states.h"

namespace qm {

namespace {

constexpr std::string_view window_title = "Quillomere";
// Example: with focus lost at t, a toggle at t+200 ms leaves the companion hidden, while one at
// t+700 ms shows it.
constexpr auto blur_grace = std::chrono::milliseconds(500);

std::string companion_url()
{
    auto joined = url::join_url(url::parse_app_url(), companion_path);
    // The address is checked when the program is built, so joining a plain path cannot fail.
    return joined ? joined->href() : url::parse_app_url().href();
}

// The companion's moment of focus loss. On the main thread a lock whose last holder failed
// ends the program.
template <class F> decltype(auto) with_blurred(ManagedStates& states, F f)
{
    return ending_program_on_lock_fault([&]() -> decltype(auto) { return states.blurred.with(f); });
}

}  // namespace

DesktopResult<void> ensure_main_window(Desktop& app, bool visible, std::function<void()> after_first_load)
{
    // When the window already exists, after_first_load is neither kept nor called.
    if (app.has_window(main_window_label))
        return {};
    WindowOptions options;
    options.label = std::string(main_window_label);
    options.url = url::parse_app_url().href();
    options.title = std::string(window_title);
    options.inner_size = {1280, 820};
    options.min_inner_size = LogicalSize{900, 600};
    options.visible = visible;
    options.on_navigation = [&app](const std::string& target) { return on_main_navigation(app, target); };
    options.on_new_window = [&app](const std::string& target) { on_new_window(app, target); };
    // Shared: the desktop may call a copy of the handler.
    auto first_load = std::make_shared<std::function<void()>>(std::move(after_first_load));
    options.on_page_load = [first_load](PageLoadEvent event, const std::string& page) {
        on_page_load(event, page);
        // The callback is cleared before it runs, so it runs once, on the first finished load,
        // even if it leads to another load.
        if (event == PageLoadEvent::finished && *first_load)
            std::exchange(*first_load, nullptr)();
    };
    options.on_window_event = [&app](WindowEvent event) { return on_main_window_event(app, event); };
    return app.create_window(std::move(options));
}

DesktopResult<void> ensure_companion_window(Desktop& app, ManagedStates& states)
{
    if (app.has_window(companion_window_label))
        return {};
    WindowOptions options;
    options.label = std::string(companion_window_label);
    options.url = companion_url();
    options.title = std::string(window_title);
    options.inner_size = {360, 520};
    options.visible = false;
    options.decorations = false;
    options.resizable = false;
    options.always_on_top = true;
    options.skip_taskbar = true;
    options.shadow = true;
    options.on_navigation = [&app](const std::string& target) { return on_companion_navigation(app, target); };
    options.on_new_window = [&app](const std::string& target) { on_new_window(app, target); };
    options.on_window_event = [&app, &states](WindowEvent event) {
        return on_companion_window_event(app, states, event);
    };
    return app.create_window(std::move(options));
}

void show_main_window(Desktop& app, const std::optional<std::string>& url)
{
    // When the window cannot be created, nothing else is tried.
    if (!ensure_main_window(app, true))
        return;
    // Each step is tried on its own: a failed navigation still brings the window up.
    if (url)
        (void)app.navigate_window(main_window_label, *url);
    (void)app.unminimize_window(main_window_label);
    (void)app.show_window(main_window_label);
    (void)app.focus_window(main_window_label);
}

void toggle_companion_window(Desktop& app, ManagedStates& states)
{
    if (!ensure_companion_window(app, states))
        return;
    // A visibility that cannot be read counts as hidden, so the companion is shown.
    auto visible = app.is_window_visible(companion_window_label);
    if (visible && *visible) {
        (void)app.hide_window(companion_window_label);
        return;
    }
    // The instant is taken out in every case, so only the first toggle after a focus loss can
    // be swallowed.
    auto blurred_at = with_blurred(states, [](auto& instant) { return std::exchange(instant, std::nullopt); });
    if (blurred_at && std::chrono::steady_clock::now() - *blurred_at < blur_grace)
        return;
    (void)app.show_window(companion_window_label);
    position_companion_window(app);
    (void)app.focus_window(companion_window_label);
}

namespace {

// Beside the tray icon, kept inside the window's monitor; fails while the icon's place, the
// window's size or its monitor cannot be had.
bool place_beside_tray(Desktop& app)
{
    std::optional<PhysicalRect> tray = app.tray_icon_rect();
    if (!tray)
        return false;
    auto outer = app.window_outer_rect(companion_window_label);
    if (!outer)
        return false;
    auto monitor = app.window_monitor(companion_window_label);
    if (!monitor)
        return false;
    // Example: tray at x 1900 with width 24, window width 360, monitor at x 0 with width 1920: x
    // starts at 1924, overruns 1920 and becomes 1560; y is clamped the same way against the
    // monitor's height. When the window has no monitor, the position is not clamped.
    int x = tray->x + tray->width;
    int y = tray->y;
    if (*monitor) {
        const PhysicalRect& m = (*monitor)->rect;
        if (x < m.x)
            x = m.x;
        else if (x + outer->width > m.x + m.width)
            x = m.x + m.width - outer->width;
        if (y < m.y)
            y = m.y;
        else if (y + outer->height > m.y + m.height)
            y = m.y + m.height - outer->height;
    }
    return app.set_window_position(companion_window_label, x, y).has_value();
}

void place_bottom_right(Desktop& app)
{
    auto outer = app.window_outer_rect(companion_window_label);
    auto monitor = app.window_monitor(companion_window_label);
    // Both the window's size and a monitor are needed; otherwise the window stays where it was.
    if (!outer || !monitor || !*monitor)
        return;
    const PhysicalRect& m = (*monitor)->rect;
    (void)app.set_window_position(companion_window_label, m.x + m.width - outer->width, m.y + m.height - outer->height);
}

}  // namespace

void position_companion_window(Desktop& app)
{
    if (!place_beside_tray(app))
        place_bottom_right(app);
}

bool allow_navigation(Desktop& app, std::string_view target)
{
    auto parsed = url::parse_url(target);
    if (!parsed)
        return false;
    // Same-origin addresses load in the window itself. Every other address is refused here, and
    // one with a system-handled scheme is also handed to the system, whose result is ignored.
    if (url::check_same_origin(*parsed))
        return true;
    if (url::is_system_handled_scheme(parsed->scheme))
        (void)app.open_url(parsed->href());
    return false;
}

bool on_main_navigation(Desktop& app, std::string_view target)
{
    return allow_navigation(app, target);
}

bool on_companion_navigation(Desktop& app, std::string_view target)
{
    auto parsed = url::parse_url(target);
    // A same-origin page other than the companion's own opens in the main window instead, and the
    // companion stays on its page; the companion's own path falls through and is allowed.
    if (parsed && url::check_same_origin(*parsed) && parsed->path() != companion_path) {
        show_main_window(app, parsed->href());
        return false;
    }
    return allow_navigation(app, target);
}

void on_new_window(Desktop& app, std::string_view target)
{
    // Only for its side effect: outside links open in the system's handler. No window is made.
    (void)allow_navigation(app, target);
}

std::optional<std::string> page_load_line(std::string_view page)
{
    auto parsed = url::parse_url(page);
    if (!parsed)
        return std::nullopt;
    std::string line = "page " + parsed->path() + " [";
    bool first = true;
    // Only the query's names are written, never their values; e.g. a page at /notes?id=7&q=x logs
    // page /notes ["id", "q"].
    for (const auto& [name, value] : url::read_form_query(parsed->query.value_or(""))) {
        if (!first)
            line += ", ";
        first = false;
        // Quoted with backslash escapes: a name can never break the line.
        line += json::write_compact(Json(name));
    }
    line += ']';
    return line;
}

void on_page_load(PageLoadEvent, std::string_view page)
{
    if (auto line = page_load_line(page))
        write_debug_line(*line);
}

CloseAction on_main_window_event(Desktop& app, WindowEvent event)
{
    if (event != WindowEvent::close_requested)
        return CloseAction::proceed;
    (void)app.hide_window(main_window_label);
    return CloseAction::prevent;
}

CloseAction on_companion_window_event(Desktop& app, ManagedStates& states, WindowEvent event)
{
    if (event != WindowEvent::focus_lost)
        return CloseAction::proceed;
    auto visible = app.is_window_visible(companion_window_label);
    // The instant is stamped only when the companion was visible, and it is hidden either way;
    // every event is answered with proceed.
    if (visible && *visible) {
        write_debug_line("blur");
        with_blurred(states, [](auto& instant) { instant = std::chrono::steady_clock::now(); });
    }
    (void)app.hide_window(companion_window_label);
    return CloseAction::proceed;
}

}  // namespace qm
