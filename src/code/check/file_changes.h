#pragma once
// One changed file as the tool "changes" lists it (its status, line counts and diff), built from
// its old side and the file as it is now; and the reading of files below the picked folder's
// handle that both checkpoint modes share. Internal to code/check.
//
// Threads: any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "code/errors.h"
#include "code/paths.h"
#include "platform/files.h"

namespace qm::code {

struct Absent {};
struct Binary {};
using FileContent = std::variant<Absent, Binary, std::string>;

struct CurrentFile {
    enum class Kind { absent, special, bytes } kind = Kind::absent;
    std::string bytes;
};

struct Change {
    std::string path;
    std::string status;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::string diff;
};

// The bytes of a regular file below the picked folder's handle, of at most the text limit; a
// link in the file's place is not followed, and nothing but a regular file is opened.
std::expected<std::string, platform::ReadFailure> read_file_below(int root, const std::string& relative);
// Text (line ends as LF), binary, or absent.
FileContent classify_content(const std::optional<std::string>& bytes);
FileContent classify_current(const CurrentFile& file);
// A recorded path as it stands now below the folder's handle; a folder, a link or a named pipe
// is never opened.
CurrentFile read_current_file(const ToolContext& context, int root, std::string_view path);
Change file_change_text(std::string path, std::string status, const FileContent& old_side, const FileContent& new_side);
// A recorded name, or one git lists, confined to the folder: the path as the disk names it.
[[nodiscard]] CodeResult<std::string> confined(const ToolContext& context, const std::string& path);

}  // namespace qm::code
