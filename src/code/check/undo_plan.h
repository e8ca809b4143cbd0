#pragma once
// Undo as one step: what an undo will change (its plan), the check of that plan before anything
// changes, and the journal of what the undo replaced, so that an undo that fails midway puts the
// folder back as it was before the undo.
//
// Paths are relative paths below the picked folder's handle, names separated by '/', as the disk
// names them (bytes, not always UTF-8); the caller has confined them. Nothing here follows a
// link: every folder on a path's way is looked at and opened by name, without following it.
// The journal keeps each replaced file's bytes in memory until the undo ends.
//
// Threads: any thread; a journal belongs to one undo call.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "code/errors.h"

namespace qm::code {

// A recorded file put back from its copy.
struct CopyWrite {
    std::string path;
    std::string bytes;
};

// Everything one undo changes in the folder, taken in this order.
struct UndoPlan {
    std::vector<std::string> removals;  // files made since the checkpoint (a link is removed as a link)
    std::vector<std::string> git_restores;  // paths git puts back from its snapshot (or removes)
    std::vector<CopyWrite> copy_writes;  // recorded files written back from their copies
};

// Checks that the program's user can take every step of the plan, so that an undo that cannot be
// whole changes nothing: each file to remove sits in a folder the user may write and is not
// immutable; each file git puts back has such a folder too; each file written from a copy may
// be written (its own access, as the kernel judges it for the effective user) unless it already
// holds the copy; a missing file's nearest existing folder may be written; and no folder
// stands where a file must go, nor a file where a folder must go, unless the plan's removals
// clear it. "restore_failed" when a step cannot be taken.
[[nodiscard]] CodeResult<void> check_undo_plan(int root, const UndoPlan& plan);

// Whether anything stands at the path; true also when that cannot be told.
[[nodiscard]] bool something_stands_at(int root, const std::string& path);

enum class RemoveOutcome { removed, absent, failed };
enum class WriteOutcome { unchanged, written, failed };

// Takes an undo's steps below the folder's handle and keeps, before each change, what stood in
// the changed place: a file's bytes and permission bits, a link's target, a named pipe, that
// there was nothing, and the folders on the way; roll_back puts all of it back.
class UndoJournal {
public:
    explicit UndoJournal(int root);
    ~UndoJournal();
    UndoJournal(const UndoJournal&) = delete;
    UndoJournal& operator=(const UndoJournal&) = delete;

    // Removes the file (a folder in its place is left to the removals that empty it), then each
    // folder above it that is left empty, never the root.
    [[nodiscard]] RemoveOutcome remove_file(const std::string& path);
    // Writes the copy over what stands at the path, making missing folders on its way; a regular
    // file that already holds the bytes is left as it is.
    [[nodiscard]] WriteOutcome write_copy(const CopyWrite& write);
    // Keeps what stands at the path before another program (git) changes it; false when it
    // cannot be kept (a file that cannot be read, a socket or a device).
    [[nodiscard]] bool keep(const std::string& path);
    // Keeps a file outside the folder by its path (git's index), to be put back through git's
    // lock file ("<path>.lock") so that no git run sees it half written.
    [[nodiscard]] bool keep_index(const std::filesystem::path& index);
    // Puts back everything kept, the latest first; false when something could not be put back.
    [[nodiscard]] bool roll_back();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace qm::code
