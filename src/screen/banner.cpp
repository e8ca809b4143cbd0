#include "screen/banner.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "core/strict_json.h"
#include "core/url.h"

namespace qm::screen {

namespace {

std::atomic<std::uint32_t> banner_counter{1};

// Truncates toward zero, clamps to the 32-bit range, NaN gives 0.
int to_pixels(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<int>(std::trunc(v));
}

void on_banner_window_event(Desktop& app, Screen& screen, const std::string& label, const std::string& id,
                            WindowEvent event, CloseAction& action)
{
    if (event == WindowEvent::close_requested) {
        action = CloseAction::prevent;
        const bool ended = end_screen_session(app, screen, id, ScreenEnd::computer);
        // A banner whose session is gone (and that is no longer the current banner) has nothing
        // left to end: it goes now instead of staying on top for good. The window cannot be
        // closed by a close request, so it is destroyed, after the request has been handled.
        if (!ended && !is_banner_window(screen, label))
            app.post([&app, label] { (void)app.destroy_window(label); });
        return;
    }
    if (event == WindowEvent::destroyed)
        end_screen_session(app, screen, id, ScreenEnd::computer);
}

}  // namespace

bool check_sdp(std::string_view sdp)
{
    return sdp.size() >= 3 && sdp.size() <= 65536 && sdp.starts_with("v=0") && sdp.find('\0') == std::string_view::npos;
}

std::string screen_boot_script(const ScreenBoot& boot)
{
    Json data = Json::object();
    data["id"] = boot.id;
    data["sdp"] = boot.sdp;
    data["iceServers"] = boot.ice_servers;
    data["viewer"] = boot.viewer;
    data["lang"] = boot.lang;
    data["stopKey"] = boot.stop_key ? Json(*boot.stop_key) : Json(nullptr);
    data["fps"] = banner_fps;
    return "window.__QM_SCREEN__ = " + json::write_compact(data) + ";";
}

bool guard_banner_navigation(std::string_view url)
{
    // Scheme and host compared exactly; no http(s) host stands in for the local pages here.
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    if (url.substr(0, colon) != local_page_scheme)
        return false;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//"))
        return false;
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    return rest.substr(0, end) == local_page_host;
}

std::pair<int, int> banner_position(const Monitor& monitor)
{
    const double s = monitor.scale;
    const int x = monitor.rect.x + to_pixels((static_cast<double>(monitor.rect.width) - banner_width * s) * 0.5);
    const int y = monitor.rect.y + to_pixels(8 * s);
    return {x, y};
}

std::expected<void, std::string> open_screen_banner(Desktop& app, Screen& screen, const ScreenBoot& boot)
{
    const std::string label = std::string(banner_label_prefix) + std::to_string(banner_counter.fetch_add(1));
    *screen.banner_label.lock() = Tagged<std::string>{boot.id, label};

    WindowOptions options;
    options.label = label;
    options.url = local_page_url("index.html");
    options.title = "Quillomere";
    options.inner_size = LogicalSize{banner_width, banner_height};
    options.resizable = false;
    options.minimizable = false;
    options.maximizable = false;
    options.closable = false;
    options.decorations = false;
    options.shadow = true;
    options.always_on_top = true;
    options.skip_taskbar = true;
    options.focus_on_show = false;
    options.all_workspaces = true;
    options.init_scripts = {screen_boot_script(boot)};
    options.on_navigation = [](const std::string& url) { return guard_banner_navigation(url); };
    options.on_new_window = [](const std::string&) {};
    options.on_window_event = [&app, &screen, label, id = boot.id](WindowEvent event) {
        CloseAction action = CloseAction::proceed;
        ending_program_on_lock_fault([&] { on_banner_window_event(app, screen, label, id, event, action); });
        return action;
    };
    if (auto created = app.create_window(std::move(options)); !created)
        return created;

    if (std::optional<Monitor> monitor = app.primary_monitor()) {
        auto [x, y] = banner_position(*monitor);
        (void)app.set_window_position(label, x, y);
    }
    return {};
}

bool is_banner_window(Screen& screen, std::string_view window)
{
    auto label = screen.banner_label.lock();
    return *label && (*label)->value == window;
}

}  // namespace qm::screen
