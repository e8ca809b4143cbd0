/*
 * Reads files below the picked folder's handle and turns an old side and a current side into one
 * Change. read_file_below opens without following links and maps the errno to a ReadFailure.
 * read_current_file checks the type and size with stat before it reads, so that only small regular
 * files are opened. classify_content and classify_current reduce each side to absent, binary or LF
 * text, and file_change_text builds the diff from the two sides.
 */
#include "code/check/file_changes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "code/diff.h"
#include "code/text_rules.h"
#include "core/utf8.h"
#include "platform/folder_handle.h"

namespace qm::code {

std::expected<std::string, platform::ReadFailure> read_file_below(int root, const std::string& relative)
{
    auto file = platform::open_regular_below(root, relative, O_NOFOLLOW);
    // A missing file, or a missing folder on the way to it, counts as missing, so callers treat
    // the file as absent.
    if (!file && (file.error() == ENOENT || file.error() == ENOTDIR))
        return std::unexpected(platform::ReadFailure::missing);
    if (!file)
        return std::unexpected(file.error() == EISDIR || file.error() == ENXIO ? platform::ReadFailure::not_regular
                                                                               : platform::ReadFailure::failed);
    return platform::read_open_file(file->get(), max_text_file_bytes);
}

FileContent classify_content(const std::optional<std::string>& bytes)
{
    if (!bytes)
        return Absent{};
    // Both sides are normalised to LF, so two files that differ only in CRLF versus LF line ends
    // give an empty diff.
    if (bytes->size() > max_text_file_bytes || is_binary(*bytes) || !is_valid_utf8(*bytes))
        return Binary{};
    return crlf_to_lf(*bytes);
}

FileContent classify_current(const CurrentFile& file)
{
    switch (file.kind) {
    case CurrentFile::Kind::absent: return Absent{};
    case CurrentFile::Kind::special: return Binary{};
    case CurrentFile::Kind::bytes: return classify_content(file.bytes);
    }
    // Reached only for a kind value outside the enum.
    return Absent{};
}

CurrentFile read_current_file(const ToolContext& context, int root, std::string_view path)
{
    auto resolved = resolve_recorded_path(context.root, path, context.own_dirs);
    if (!resolved)
        return {};
    auto info = platform::stat_below(root, resolved->actual);
    if (!info)
        return {};
    // A folder, a link, a named pipe...: never opened (a writer waiting on a pipe stays waiting).
    if (!S_ISREG(info->st_mode))
        return {CurrentFile::Kind::special, {}};
    // The size is checked before reading, so an oversized file is shown as binary without being
    // opened.
    if (static_cast<std::uintmax_t>(info->st_size) > max_text_file_bytes)
        return {CurrentFile::Kind::special, {}};
    auto bytes = read_file_below(root, resolved->actual);
    if (!bytes)
        return {bytes.error() == platform::ReadFailure::missing ? CurrentFile::Kind::absent
                                                                : CurrentFile::Kind::special,
                {}};
    return {CurrentFile::Kind::bytes, std::move(*bytes)};
}

Change file_change_text(std::string path, std::string status, const FileContent& old_side, const FileContent& new_side)
{
    Change change{std::move(path), std::move(status), 0, 0, {}};
    // If either side is binary there are no line counts: added and removed stay 0, and the diff is
    // a fixed note.
    if (std::holds_alternative<Binary>(old_side) || std::holds_alternative<Binary>(new_side)) {
        change.diff = "diff --git a/" + change.path + " b/" + change.path + "\nBinary files differ\n";
        return change;
    }
    // An absent side becomes nullopt, so make_file_diff sees a missing side for an added or
    // deleted file.
    auto text_of = [](const FileContent& side) -> std::optional<std::string_view> {
        if (auto* text = std::get_if<std::string>(&side))
            return std::string_view(*text);
        return std::nullopt;
    };
    FileDiff diff = make_file_diff(change.path, text_of(old_side), text_of(new_side));
    change.added = diff.added;
    change.removed = diff.removed;
    change.diff = std::move(diff.text);
    return change;
}

CodeResult<std::string> confined(const ToolContext& context, const std::string& path)
{
    auto resolved = resolve_recorded_path(context.root, path, context.own_dirs);
    if (!resolved)
        return std::unexpected(path_error(resolved.error()));
    return std::move(resolved->actual);
}

}  // namespace qm::code
