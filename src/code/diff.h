#pragma once
// The unified diff of one file. The line diff is libgit2's buffer diff (git's own Myers engine,
// 3 lines of context); the unified text is written here in git's form. Pure functions; safe on
// any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::code {

inline constexpr std::size_t max_diff_chars = 32000;

// The first 32000 characters.
std::string cap_text(std::string_view text);

struct FileDiff {
    std::string text;  // empty when no line differs
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
};

// The diff of one file, texts given with "\n" line ends; none on a side means the file is absent
// there (new or deleted file). The text starts "diff --git a/<path> b/<path>" and is capped.
FileDiff make_file_diff(std::string_view path, std::optional<std::string_view> old_text,
                        std::optional<std::string_view> new_text);

}  // namespace qm::code
