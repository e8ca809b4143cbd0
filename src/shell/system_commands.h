#pragma once
// The general commands that describe and dress the program: `desktop_info`, `desktop_note`,
// `desktop_tray`, `desktop_words` and `desktop_set_login`; and start-up's first-run rule that
// turns start at login on once.
//
// Threads: main thread. `desktop_info` is the one place that holds two shell locks at once:
// `Keys` first, then the update status; nothing takes them in the other order.
#include <filesystem>
#include <string>
#include <vector>

#include "core/command_args.h"
#include "core/command_result.h"
#include "desktop/desktop.h"
#include "shell/shortcut.h"
#include "shell/tray.h"

namespace qm::updates {
struct Updates;
}

namespace qm {

inline constexpr std::size_t tray_picture_limit = 262144;

// {os, version, login, shortcut, update, browser, computer}, in this order.
CommandResult desktop_info(Desktop& app, Keys& keys, updates::Updates& updates);
// This computer's name (COMPUTERNAME where set, else the host name) without white space around
// it, first 40 characters; empty when it cannot be read or is not UTF-8.
std::string read_computer_name();

// A system notification: title cut to 80 characters, body to 240.
CommandResult desktop_note(Desktop& app, const std::string& title, const std::string& body);
// The tray icon's picture (PNG, at most 262144 bytes: else "too_big") and tooltip (64
// characters); "no_tray" without the icon. A debug copy of the picture goes beside the debug log.
CommandResult desktop_tray(Desktop& app, const Bytes& png, const std::string& tip);
// Relabels open, today and quit; a blank label leaves its item as it is; labels are cut to 40.
CommandResult desktop_words(Desktop& app, const Items& items, const std::string& open, const std::string& today,
                            const std::string& quit);
// Turns start at login on or off and answers the state read back.
CommandResult desktop_set_login(Desktop& app, bool on);

// Set-up's first-run rule: while the preferences say the program never started, turn start at
// login on (a failure only logs "login not set: ..."), then remember that it started. Returns
// the preferences as they stand afterwards.
struct FirstRun {
    bool shortcut = true;  // the preference "shortcut"
};
FirstRun apply_first_run(Desktop& app, const std::filesystem::path& config_folder);

}  // namespace qm
