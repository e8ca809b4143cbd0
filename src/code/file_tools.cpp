/*
 * Holds the read, write and edit tools for files below a picked folder. Each tool first resolves
 * its path text, then opens the folder's handle for this call and reaches the file only through
 * that handle. Write and edit hold a FileTurn on the full path from before the file is read until
 * the write ends. They record the file with record_before_change before writing its new bytes, and
 * they record and write nothing when the new bytes equal the old. Write and edit answer with the
 * diff and its added and removed line counts; read answers with numbered lines and the file's
 * total line count.
 */
#include "code/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "code/diff.h"
#include "code/file_turns.h"
#include "code/text_rules.h"
#include "core/json.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/folder_handle.h"

namespace qm::code {

namespace {

// The errors of reaching an existing file from the folder's handle. A step that would leave the
// folder (another program swapped a folder for a link since the path was resolved) is refused as
// the path rules refuse such a link.
CodeError open_error(int error)
{
    if (error == EXDEV || error == ELOOP)
        return path_error(PathProblem::symlink);
    // ENOTDIR also means not_found: a file stands where a folder on the path should be, so the
    // path names nothing.
    if (error == ENOENT || error == ENOTDIR)
        return {ResultCode::coding_command_failed, ResultCode::not_found};
    if (error == EISDIR)
        return {ResultCode::coding_command_failed, ResultCode::is_dir};
    if (error == ENXIO)
        return {ResultCode::coding_command_failed, ResultCode::not_a_file};  // a pipe, a socket, a device
    // Any other errno, such as EACCES, is answered as unreadable.
    return {ResultCode::coding_command_failed, ResultCode::unreadable};
}

// The bytes of a regular file below the folder, with the errors every tool shares. Nothing but a
// regular file is opened: a named pipe in the path's place is refused before it is opened.
CodeResult<std::string> read_below(int root, const ToolPath& path)
{
    auto file = platform::open_regular_below(root, path.actual);
    if (!file)
        return std::unexpected(open_error(file.error()));
    // Reading is capped at max_text_file_bytes; a larger file is answered with the reply code
    // coding_file_too_big rather than a detail.
    auto bytes = platform::read_open_file(file->get(), max_text_file_bytes);
    if (bytes)
        return std::move(*bytes);
    if (bytes.error() == platform::ReadFailure::too_large)
        return failure(ResultCode::coding_file_too_big);
    return command_failed(ResultCode::unreadable);
}

Json edit_result(const FileDiff& diff)
{
    Json value = Json::object();
    value["added"] = diff.added;
    value["removed"] = diff.removed;
    value["diff"] = diff.text;
    return value;
}

Json unchanged_result()
{
    return edit_result(FileDiff{});
}

// Non-overlapping occurrences of the needle.
std::size_t count_occurrences(std::string_view text, std::string_view needle)
{
    // Each search starts after the end of the last match, so "aa" is found once in "aaa". Callers
    // pass a needle that is not empty; edit_file_tool refuses an empty one before counting.
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string replace_occurrences(std::string_view text, std::string_view needle, std::string_view replacement, bool all)
{
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // The search steps the same way as in count_occurrences. When all is false, the loop stops
    // after the first replacement and the rest of the text is copied after the loop.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
        out.append(text.substr(from, at - from));
        out.append(replacement);
        from = at + needle.size();
        if (!all)
            break;
    }
    out.append(text.substr(from));
    return out;
}

struct PathWithContents {
    platform::Fd root;  // the picked folder, opened once for the call
    ToolPath path;
    std::optional<std::string> bytes;  // none: the file does not exist
};

}  // namespace

CodeResult<platform::Fd> open_root(const ToolContext& context, ResultCode detail)
{
    // The caller picks the detail for a folder that cannot be opened: not_found for reads,
    // write_failed for writes and edits.
    auto root = platform::open_folder(context.root);
    if (!root)
        return command_failed(detail);
    return std::move(*root);
}

CodeResult<std::optional<std::string>> check_existing_file(int root, const ToolPath& path)
{
    // A path that did not exist when it was resolved gives no bytes and nothing is opened. A path
    // that existed must still be readable, so a file removed since then fails as not_found.
    if (!path.existed)
        return std::optional<std::string>();
    auto bytes = read_below(root, path);
    if (!bytes)
        return std::unexpected(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

namespace {

// The resolved path and, when the file exists, its bytes (write and edit, in the file's turn).
CodeResult<PathWithContents> open_with_contents(const ToolContext& context, ToolPath path)
{
    auto root = open_root(context, ResultCode::write_failed);
    if (!root)
        return std::unexpected(root.error());
    auto existing = check_existing_file(root->get(), path);
    if (!existing)
        return std::unexpected(existing.error());
    return PathWithContents{std::move(*root), std::move(path), std::move(*existing)};
}

}  // namespace

CodeResult<void> write_file_bytes(int root, const ToolPath& path, std::string_view bytes)
{
    const auto [parent, name] = platform::split_last_name(path.actual);
    auto folder = platform::make_folders_below(root, parent);
    // Parent folders are made through the handle. A link on the way is reported as the symlink
    // path problem, the same as open_error reports it.
    if (!folder && (folder.error() == EXDEV || folder.error() == ELOOP))
        return std::unexpected(path_error(PathProblem::symlink));
    if (!folder)
        return command_failed(ResultCode::write_failed);
    if (!platform::replace_file_at(folder->get(), name, bytes))
        return command_failed(ResultCode::write_failed);
    return {};
}

CodeResult<Json> read_file_tool(const ToolContext& context, std::string_view path_text, std::uint64_t from,
                                std::uint64_t count)
{
    auto path = resolve_relative_path(context, path_text);
    if (!path)
        return std::unexpected(path.error());
    auto root = open_root(context, ResultCode::not_found);
    if (!root)
        return std::unexpected(root.error());
    auto bytes = read_below(root->get(), *path);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (is_binary(*bytes))
        return command_failed(ResultCode::binary);
    // Reading repairs invalid UTF-8 instead of refusing it; edit refuses such bytes.
    std::string text = to_valid_utf8(*bytes);

    std::vector<std::string_view> lines;
    std::string_view rest = text;
    // Lines split on '\n' and lose any trailing '\r'. A final line feed adds no empty line, so
    // "a\nb\n" gives 2 lines and an empty file gives 0.
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }

    std::uint64_t first = from == 0 ? 1 : from;
    std::uint64_t take = count == 0 ? 1 : std::min(count, max_read_lines);
    std::string out;
    std::size_t chars = 0;
    // A first line past the end gives empty text with the total. The character cap is checked
    // before each line is added, so the output can pass max_read_chars by one line.
    for (std::uint64_t i = first - 1; i < lines.size() && i < first - 1 + take; ++i) {
        if (chars > max_read_chars)
            break;
        std::string piece;
        if (i != first - 1)
            piece += '\n';
        piece += std::to_string(i + 1);
        piece += '\t';
        piece += lines[i];
        chars += count_chars(piece);
        out += piece;
    }
    Json value = Json::object();
    value["text"] = out;
    // total counts every line of the file, not just the lines returned, so the caller can ask for
    // the next range.
    value["total"] = lines.size();
    return value;
}

CodeResult<Json> write_file_tool(const ToolContext& context, std::string_view path_text, std::string_view content,
                                 const CheckpointTarget& target)
{
    auto resolved_path = resolve_relative_path(context, path_text);
    if (!resolved_path)
        return std::unexpected(resolved_path.error());
    const FileTurn turn(resolved_path->full);
    auto resolved = open_with_contents(context, std::move(*resolved_path));
    if (!resolved)
        return std::unexpected(resolved.error());
    const ToolPath* path = &resolved->path;
    const std::optional<std::string>* existing = &resolved->bytes;

    std::optional<std::string> old_text;
    if (*existing)
        old_text = to_valid_utf8(**existing);
    // When the old file uses CRLF and the content has no '\r', the content is converted to CRLF.
    // Content that has any '\r' is written exactly as given.
    std::string bytes = old_text && uses_crlf(*old_text) && content.find('\r') == std::string_view::npos
        ? to_crlf(content)
        : std::string(content);
    // The size limit is checked after the conversion, since CRLF adds one byte per line.
    if (bytes.size() > max_text_file_bytes)
        return failure(ResultCode::coding_file_too_big);
    // Bytes equal to the file's bytes leave both the checkpoint and the file untouched.
    if (*existing && **existing == bytes)
        return unchanged_result();

    // The file is recorded before it is written; if recording fails, nothing is written.
    if (auto recorded = record_before_change(target, resolved->root.get(), *path); !recorded)
        return std::unexpected(recorded.error());
    if (auto written = write_file_bytes(resolved->root.get(), *path, bytes); !written)
        return std::unexpected(written.error());

    std::optional<std::string> old_lf;
    if (old_text)
        old_lf = crlf_to_lf(*old_text);
    // Both sides of the diff are taken in LF form, and the new side is also repaired to valid
    // UTF-8.
    return edit_result(make_file_diff(path->shown, old_lf, crlf_to_lf(to_valid_utf8(bytes))));
}

CodeResult<Json> edit_file_tool(const ToolContext& context, std::string_view path_text, std::string_view old_text,
                                std::string_view new_text, bool all, const CheckpointTarget& target)
{
    auto resolved_path = resolve_relative_path(context, path_text);
    if (!resolved_path)
        return std::unexpected(resolved_path.error());
    const FileTurn turn(resolved_path->full);
    auto resolved = open_with_contents(context, std::move(*resolved_path));
    if (!resolved)
        return std::unexpected(resolved.error());
    const ToolPath* path = &resolved->path;
    const std::optional<std::string>* existing = &resolved->bytes;
    // Edit works only on a file that exists; a new file has to go through write.
    if (!*existing)
        return command_failed(ResultCode::not_found);
    if (old_text.empty())
        return command_failed(ResultCode::bad_args);
    const std::string& bytes = **existing;
    if (is_binary(bytes))
        return command_failed(ResultCode::binary);
    if (!is_valid_utf8(bytes))
        return command_failed(ResultCode::not_utf8);

    bool crlf = uses_crlf(bytes);
    // Matching happens in LF form: the needle and the replacement are converted too, so a needle
    // written with CRLF still matches. The result goes back to CRLF when the file used it.
    std::string text = crlf_to_lf(bytes);
    std::string needle = crlf_to_lf(old_text);
    std::string replacement = crlf_to_lf(new_text);
    std::size_t found = count_occurrences(text, needle);
    if (found == 0)
        return failure(ResultCode::coding_text_not_found);
    // More than one match without all is answered coding_text_repeated, and nothing is written.
    if (found > 1 && !all)
        return failure(ResultCode::coding_text_repeated);
    std::string result = replace_occurrences(text, needle, replacement, all);
    std::string result_bytes = crlf ? to_crlf(result) : result;
    if (result_bytes.size() > max_text_file_bytes)
        return failure(ResultCode::coding_file_too_big);
    // A replacement can leave the bytes as they were, for example when it equals the needle; then
    // nothing is recorded or written.
    if (result_bytes == bytes)
        return unchanged_result();

    if (auto recorded = record_before_change(target, resolved->root.get(), *path); !recorded)
        return std::unexpected(recorded.error());
    if (auto written = write_file_bytes(resolved->root.get(), *path, result_bytes); !written)
        return std::unexpected(written.error());
    return edit_result(make_file_diff(path->shown, text, result));
}

}  // namespace qm::code
