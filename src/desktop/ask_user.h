#pragma once
// Asking the user from a worker: the dialog is shown on the main thread over the main window
// (when it exists) and the worker waits for the answer. A dialog dropped without an answer (the
// program is ending, the posted work never ran) counts as no, or as no folder.
//
// Threads: workers only; never call these on the main thread, which must stay free to show the
// dialog.
#include <optional>
#include <string>

#include "desktop/desktop.h"

namespace qm {

// True when the confirming button was chosen.
bool ask_yes_no_and_wait(Desktop& app, MessageDialog dialog);
// The chosen folder, or nothing when the user cancelled.
std::optional<std::string> ask_folder_and_wait(Desktop& app, FolderDialog dialog);

}  // namespace qm
