#pragma once
// What a second start of the program means to the running instance: "--menubar" toggles the
// companion window, a link of our scheme is left to the deep-link handler (the desktop hands it
// over before this runs), and anything else brings up the main window. Also the set-up step that
// registers the deep-link scheme and listens for links.
//
// Threads: main thread only.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.h"

namespace qm {

struct SecondStartActions {
    std::function<void()> show_main_window;
    std::function<void()> toggle_companion_window;
};

// args: the second process's arguments, its program path first.
void on_second_instance(const std::vector<std::string>& args, const SecondStartActions& actions);

// Registers the schemes with the system (a failure ends set-up), then hands every link that
// arrives to on_links.
DesktopResult<void> register_deep_links(Desktop& app, const std::vector<std::string>& schemes,
                                        std::function<void(std::vector<std::string> urls)> on_links);

}  // namespace qm
