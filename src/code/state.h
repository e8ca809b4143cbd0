#pragma once
// `Code`: the managed state of the coding tools. Created once at start-up, empty; shared by all
// threads until the process ends; never written to disk. Each part guards itself: the plain
// locks are held only for a lookup or an insert, never nested and never across a wait.
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ask_main_thread.h"
#include "core/guarded.h"
#include "core/signed_payload.h"

namespace qm::code {

// A coding call's stop flag: false when made, set to true by a stop (an atomic swap), never
// cleared. Shared by the registry entry, the call and the tool that runs.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The shell that runs a coding command: the program (a name looked up on PATH, or an absolute
// path) and the arguments that come before the command text.
struct CommandShell {
    std::string program;
    std::vector<std::string> args;
};

// One running call.
struct Running {
    std::string folder;
    StopFlag stop;
};

// A stop that came before its call: the call id and when the stop arrived.
struct EarlyStop {
    std::string call_id;
    std::chrono::steady_clock::time_point at;
};

// The registry of running calls and the stops that came before their call. One lock over both,
// so a registration and a stop never interleave: a stop either finds the call running or is
// queued before the call looks at the queue.
struct CallRegistry {
    std::map<std::string, Running> running;
    std::deque<EarlyStop> early_stops;  // oldest first, at most max_early_stops
};

struct Code {
    // Serialises the folder commands' reads and read-and-writes of "code-folders.json"; held
    // across the file work (a mutex a task holds while it blocks).
    std::mutex folders_lock;
    // One folder dialog at a time; only ever tried.
    BusyGate pick_lock;
    // Running calls and early stops.
    Guarded<CallRegistry> calls;
    // Sessions whose "run", "undo" or "end" tool is executing.
    Guarded<std::set<std::string>> busy_sessions;
    // The coding calls' signed payload ids.
    ReplaySet seen_calls;
    // The shell for "run"; unset in the program (default_shell), set by tests.
    std::optional<CommandShell> shell;
};

}  // namespace qm::code
