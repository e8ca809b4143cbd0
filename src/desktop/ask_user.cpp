/*
 * Makes a worker wait for the user's answer to a dialog shown on the main thread. Each public
 * function hands the shared template a dialog, a callback that shows it through the Desktop, and
 * the answer to use when the dialog is dropped. The template posts the showing to the main thread
 * and blocks in ask_main_thread_and_wait until an answer or the fallback arrives.
 */
#include "desktop/ask_user.h"

#include <functional>
#include <utility>

#include "core/ask_main_thread.h"

namespace qm {

namespace {

// Shows `show(dialog, answer)` over the main window on the main thread and waits for the answer.
template <class Answer, class Dialog, class Show>
Answer ask_over_main_window(Desktop& app, Dialog dialog, Show show, Answer if_dropped)
{
    return ask_main_thread_and_wait<Answer>(
        [&app](std::function<void()> work) { app.post(std::move(work)); },
        [&app, dialog = std::move(dialog), show](std::function<void(Answer)> answer) mutable {
            // The check runs on the main thread when the posted work runs, so it sees whether the
            // main window exists at that moment.
            if (app.has_window("main"))
                dialog.parent_label = "main";
            show(std::move(dialog), std::move(answer));
        },
        std::move(if_dropped));
}

}  // namespace

bool ask_yes_no_and_wait(Desktop& app, MessageDialog dialog)
{
    // A dropped dialog answers false, the same as choosing the non-confirming button.
    return ask_over_main_window<bool>(
        app, std::move(dialog),
        [&app](MessageDialog d, std::function<void(bool)> answer) {
            app.show_message_dialog(std::move(d), std::move(answer));
        },
        false);
}

std::optional<std::string> ask_folder_and_wait(Desktop& app, FolderDialog dialog)
{
    using Answer = std::optional<std::string>;
    // A dropped dialog answers nullopt, the same as a cancelled pick.
    return ask_over_main_window<Answer>(
        app, std::move(dialog),
        [&app](FolderDialog d, std::function<void(Answer)> answer) {
            app.pick_folder(std::move(d), std::move(answer));
        },
        std::nullopt);
}

}  // namespace qm
