#pragma once
// The template part of state.h.
#include <functional>

#include "core/ask_main_thread.h"
#include "desktop/desktop.h"

namespace qm::screen {

template <class T> std::optional<T> ask_main_thread(Desktop& app, std::function<T()> work)
{
    if (app.is_main_thread())
        return work();
    return ask_main_thread_and_wait<std::optional<T>>(
        [&app](std::function<void()> posted) { app.post(std::move(posted)); },
        [work = std::move(work)](std::function<void(std::optional<T>)> answer) {
            // On the main thread: a lock whose last holder failed ends the program there.
            answer(ending_program_on_lock_fault([&] { return work(); }));
        },
        std::nullopt);
}

}  // namespace qm::screen
