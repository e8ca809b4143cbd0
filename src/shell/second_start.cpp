#include "shell/second_start.h"

#include <algorithm>

#include "core/debug_log.h"

namespace qm {

namespace {

constexpr std::string_view scheme_name = "quillomere-desktop";

}  // namespace

void on_second_instance(const std::vector<std::string>& args, const SecondStartActions& actions)
{
    write_debug_line("second start, " + std::to_string(args.size()) + " arguments");
    if (std::ranges::find(args, "--menubar") != args.end()) {
        if (actions.toggle_companion_window)
            actions.toggle_companion_window();
        return;
    }
    // A link is handled through the deep-link handler. Only the arguments after the program's
    // own path are looked at: a program installed under the scheme's name must still bring up
    // the main window on a plain second start.
    const bool has_link = std::any_of(args.begin() + std::min<std::size_t>(1, args.size()), args.end(),
                                      [](const std::string& arg) { return arg.starts_with(scheme_name); });
    if (has_link)
        return;
    if (actions.show_main_window)
        actions.show_main_window();
}

DesktopResult<void> register_deep_links(Desktop& app, const std::vector<std::string>& schemes,
                                        std::function<void(std::vector<std::string> urls)> on_links)
{
    if (auto registered = app.register_deep_link_schemes(schemes); !registered)
        return registered;
    app.set_deep_link_handler(std::move(on_links));
    return {};
}

}  // namespace qm
