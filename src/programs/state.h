#pragma once
// `Programs`, the managed state of the local programs: one slot per program id (the running
// instance's link), the list lock around every read and read-change-write of "programs.json",
// and the one-place gate of the consent dialog.
//
// Threads: shared by all workers for the life of the process. The slot map's lock is held only
// to look up, insert or remove one entry. A slot's lock is held across a program's start,
// handshake and tool listing, never during a tool call; the list lock around one file access,
// never across a dialog or a start. A slot lock may be held while the list lock is taken for a
// read, but the list lock is never held while waiting for a slot lock, so they cannot deadlock.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/ask_main_thread.h"
#include "core/guarded.h"
#include "programs/link.h"

namespace qm::programs {

// The running instance of one program. `closed` is set when the slot is taken out of the map
// (the program is removed or restarted): a caller that fetched the slot before then must fetch
// it again rather than start the program into a slot nobody will stop.
struct ProgramSlot {
    std::mutex lock;
    Link link;  // under `lock`
    bool closed = false;  // under `lock`
};

using SlotShare = std::shared_ptr<ProgramSlot>;

struct Programs {
    Guarded<std::map<std::string, SlotShare>> slots;
    std::mutex list_lock;
    BusyGate consent_gate;
};

}  // namespace qm::programs
