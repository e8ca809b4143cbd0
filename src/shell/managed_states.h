#pragma once
// The managed states: the state every subsystem shares, created once by start-up before any
// other thread exists, alive until the process ends, never replaced. Each state guards its parts
// with its own locks; the struct itself is never locked.
//
// The members stand in the order start-up creates them; a subsystem adds its state at its place
// (a member of its own type, default-constructed empty).
#include <chrono>
#include <memory>
#include <optional>

#include "browser/tabs.h"
#include "code/state.h"
#include "core/guarded.h"
#include "programs/state.h"
#include "screen/state.h"
#include "shell/shortcut.h"
#include "shell/sign_in.h"
#include "shell/tray.h"
#include "updates/updates.h"

namespace qm {

// When the companion window last lost focus while it was visible; empty at start. Written by the
// companion's focus-loss handler, taken out by every toggle that would show the companion.
using Blurred = Guarded<std::optional<std::chrono::steady_clock::time_point>>;

struct ManagedStates {
    // 1. Pending: the sign-in verifier and when it was made.
    Pending pending;
    // 2. Blurred.
    Blurred blurred;
    // 3. Browsers: the browser link and the agent sessions' tabs, behind a lock held across
    // waits (a browser start, DevTools calls).
    browser::Browsers browsers;
    // 4. Programs: the local programs' slots, the list lock and the consent gate.
    programs::Programs programs;
    // 5. Code: the coding calls, their stops, the folder-file lock and the folder dialog's gate.
    code::Code code;
    // 6. Screen: the screen-sharing session, its banner, its threads' link and its replay set.
    screen::Screen screen;
    // 7. Updates: the update status and the downloaded update. Shared: the check task and the
    // update timer keep their own copy of the pointer.
    std::shared_ptr<updates::Updates> updates = std::make_shared<updates::Updates>();
    // Made by set-up, after the seven above:
    // Items: the tray menu's items "open", "today" and "quit".
    Items items;
    // Keys: the main shortcut's status; set-up stores the first one.
    Keys keys{ShortcutStatus::off};
    // The updater service as the update commands and the timer use it: the configuration's
    // updater settings and the program's quit. Set by set-up on the main thread before any page
    // can call; read on the main thread, copied by the timer.
    updates::UpdateApp updater;
};

}  // namespace qm
