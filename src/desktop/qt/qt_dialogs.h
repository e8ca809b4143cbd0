#pragma once
// The message dialog and the folder picker: window-modal to their parent when it has one, never
// blocking the event loop, and answered exactly once on the main thread: by the dialog's
// buttons, or as "no" (false, nullopt) when the dialog goes away unanswered.
//
// Threads: main thread. The dialogs delete themselves once closed; `context` (a main-thread
// object of the desktop) carries the unanswered case and drops it when it is gone first.
#include <functional>
#include <optional>
#include <string>

#include "desktop/desktop.h"

class QObject;
class QWidget;

namespace qm::desktop {

// true only when the confirming button was chosen. The text is shown as plain text.
void open_message_dialog(const MessageDialog& dialog, QWidget* parent, QObject* context,
                         std::function<void(bool)> on_answer);

// The chosen folder, or nullopt when the user cancelled.
void open_folder_picker(const FolderDialog& dialog, QWidget* parent, QObject* context,
                        std::function<void(std::optional<std::string>)> on_answer);

}  // namespace qm::desktop
