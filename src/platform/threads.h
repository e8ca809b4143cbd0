#pragma once
// Threads that run on their own: started detached and named, so that a debugger or `top -H`
// shows what each one is. Safe on any thread.
#include <expected>
#include <functional>  // std::move_only_function
#include <string>
#include <string_view>

namespace qm::platform {

// Starts a detached thread named `name` (cut to the 15 bytes the system keeps) that runs `run`.
// When the system cannot start a thread, the failure is its reason and `run` is dropped unrun.
[[nodiscard]] std::expected<void, std::string> start_detached_thread(std::string_view name,
                                                                     std::move_only_function<void()> run);

// Names the calling thread (cut to 15 bytes).
void name_this_thread(std::string_view name);

}  // namespace qm::platform
