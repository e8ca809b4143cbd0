/*
 * Keeps a session's copies of files as they were before their first change, in the session
 * folder's "files" subfolder, and works from them. save_file_copy reads a file below the picked
 * folder's handle and stores it under its copy name; change_from_copy reads that copy back and
 * compares it with the file now; plan_copies_undo turns each recorded file into a removal or a
 * write-back. A recorded file with no copy name did not exist before its first change.
 */
#include "code/check/copies_mode.h"

#include <system_error>

#include "platform/files.h"
#include "platform/folder_handle.h"

namespace qm::code {

namespace fs = std::filesystem;

namespace {

// Saves a copy into the session's "files" folder, replacing any file of that name whole.
bool save_copy(const fs::path& session_dir, const std::string& name, std::string_view bytes)
{
    std::error_code ec;
    // Making a folder that already exists is no error, so the first copy creates "files" and later
    // copies reuse it.
    fs::create_directories(session_dir / "files", ec);
    if (ec)
        return false;
    auto files = platform::open_folder(session_dir / "files");
    return files && platform::replace_file_at(files->get(), name, bytes);
}

}  // namespace

CodeResult<void> save_file_copy(const fs::path& session_dir, const std::string& name, int root, const ToolPath& path)
{
    auto bytes = read_file_below(root, path.actual);
    if (!bytes) {
        // A file over the text limit is reported as coding_file_too_big; every other read failure
        // is reported as checkpoint_failed.
        if (bytes.error() == platform::ReadFailure::too_large)
            return failure(ResultCode::coding_file_too_big);
        return command_failed(ResultCode::checkpoint_failed);
    }
    if (!save_copy(session_dir, name, *bytes))
        return command_failed(ResultCode::checkpoint_failed);
    return {};
}

std::optional<Change> change_from_copy(const fs::path& session_dir, const ToolContext& context, int root,
                                       const std::string& path, const FileCopy& copy)
{
    std::optional<std::string> old_bytes;
    if (copy.copy) {
        auto bytes = platform::read_regular_file(session_dir / "files" / *copy.copy);
        // An unreadable copy yields no change, so a lost copy hides the file from the list instead
        // of failing the whole listing.
        if (!bytes)
            return std::nullopt;
        old_bytes = std::move(*bytes);
    }
    CurrentFile current = read_current_file(context, root, path);
    bool now_absent = current.kind == CurrentFile::Kind::absent;
    if (!old_bytes && now_absent)
        return std::nullopt;
    // Only a current regular file is compared byte for byte; a current folder, link or pipe
    // against a copy counts as modified.
    if (old_bytes && current.kind == CurrentFile::Kind::bytes && current.bytes == *old_bytes)
        return std::nullopt;
    // With no copy the file is added, even if what stands there now is special; with a copy and
    // nothing there now it is deleted; otherwise it is modified.
    std::string status = !old_bytes ? "added" : now_absent ? "deleted" : "modified";
    return file_change_text(path, status, classify_content(old_bytes), classify_current(current));
}

CodeResult<void> plan_copies_undo(const Checkpoint& checkpoint, const ToolContext& context, const fs::path& session_dir,
                                  UndoPlan& plan)
{
    // The first path that fails confinement, or whose copy cannot be read, ends planning with its
    // error; nothing on disk changes here.
    for (const auto& [path, copy] : checkpoint.files) {
        auto actual = confined(context, path);
        if (!actual)
            return std::unexpected(actual.error());
        if (!copy.copy) {
            plan.removals.push_back(std::move(*actual));
            continue;
        }
        auto saved = platform::read_regular_file(session_dir / "files" / *copy.copy);
        if (!saved)
            return command_failed(ResultCode::checkpoint_unreadable);
        plan.copy_writes.push_back(CopyWrite{std::move(*actual), std::move(*saved)});
    }
    return {};
}

}  // namespace qm::code
