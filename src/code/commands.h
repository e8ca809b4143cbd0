#pragma once
// The coding tools' page commands: desktop_code_call, desktop_code_stop, desktop_code_pick,
// desktop_code_folders and desktop_code_forget, and the start-up sweep of old checkpoints.
//
// Threads: desktop_code_stop runs on the main thread; the others run on task pool workers and
// may block there (a coding call for as long as its tool runs, a pick while its dialog is
// open). The folder dialog itself is shown on the main thread through Desktop::post.
#include <optional>
#include <string>

#include "code/state.h"
#include "core/command_result.h"

namespace qm {
class Desktop;
}

namespace qm::code {

// Runs one server-signed coding call; resolves {"ok", "value"} or {"ok", "code"[, "detail"]};
// rejects only when the data folder cannot be had.
CommandResult desktop_code_call(Desktop& app, Code& code, const std::string& payload, const std::string& sig);
// true when a running call had this id.
CommandResult desktop_code_stop(Code& code, const std::string& id);
// The picked folder's view, or null when the user cancelled.
CommandResult desktop_code_pick(Desktop& app, Code& code, const std::optional<std::string>& lang);
CommandResult desktop_code_folders(Code& code);
CommandResult desktop_code_forget(Desktop& app, Code& code, const std::string& id);

// Starts the sweep of checkpoints older than 14 days on a thread of its own and returns at
// once; does nothing when the data folder cannot be had.
void spawn_checkpoint_cleanup();

}  // namespace qm::code
