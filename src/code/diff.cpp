#include "code/diff.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <git2.h>

#include "core/utf8.h"

namespace qm::code {

namespace {

void init_libgit2_once()
{
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

// A range of one side of a hunk: "start" alone for one line, "start,0" for none (start being
// the line before), "start,len" otherwise. libgit2 gives the starts in git's convention.
void append_range(std::string& out, int start, int lines)
{
    out += std::to_string(start);
    if (lines != 1) {
        out += ',';
        out += std::to_string(lines);
    }
}

struct Writer {
    int offset = 0;  // lines of the common head left out of the buffers
    std::string text;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
};

int on_hunk(const git_diff_delta*, const git_diff_hunk* hunk, void* payload)
{
    auto* writer = static_cast<Writer*>(payload);
    writer->text += "@@ -";
    append_range(writer->text, hunk->old_start + writer->offset, hunk->old_lines);
    writer->text += " +";
    append_range(writer->text, hunk->new_start + writer->offset, hunk->new_lines);
    writer->text += " @@\n";
    return 0;
}

int on_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload)
{
    auto* writer = static_cast<Writer*>(payload);
    char sign = 0;
    switch (line->origin) {
    case GIT_DIFF_LINE_CONTEXT: sign = ' '; break;
    case GIT_DIFF_LINE_ADDITION:
        sign = '+';
        ++writer->added;
        break;
    case GIT_DIFF_LINE_DELETION:
        sign = '-';
        ++writer->removed;
        break;
    default: return 0;  // the end-of-file markers: written below from the line itself
    }
    writer->text += sign;
    writer->text.append(line->content, line->content_len);
    if (line->content_len == 0 || line->content[line->content_len - 1] != '\n')
        writer->text += "\n\\ No newline at end of file\n";
    return 0;
}

// Lines kept on each side of the differing middle: far more than the 3 lines of context, so
// that git's shifting of a change along equal lines finds the same place it would in the whole
// texts.
constexpr std::size_t kept_margin_lines = 64;

// What both texts share at the head and at the tail, in whole lines, less the margin: large files
// with small changes are diffed over their middle only.
struct Trim {
    std::size_t head_bytes = 0;
    std::size_t head_lines = 0;
    std::size_t tail_bytes = 0;
};

Trim common_ends(std::string_view a, std::string_view b)
{
    // Line starts of the common head.
    std::vector<std::size_t> head_starts;
    std::size_t i = 0;
    const std::size_t shorter = std::min(a.size(), b.size());
    while (i < shorter && a[i] == b[i]) {
        if (a[i] == '\n')
            head_starts.push_back(i + 1);
        ++i;
    }
    Trim trim;
    if (head_starts.size() > kept_margin_lines) {
        trim.head_lines = head_starts.size() - kept_margin_lines;
        trim.head_bytes = head_starts[trim.head_lines - 1];
    }
    // Lengths of the common tail in whole lines (the bytes after a line feed both share), within
    // what the head leaves.
    std::size_t limit = std::min(a.size(), b.size()) - trim.head_bytes;
    std::vector<std::size_t> tail_lengths;
    std::size_t j = 0;
    while (j < limit && a[a.size() - 1 - j] == b[b.size() - 1 - j]) {
        // A tail starts after a line feed of both texts.
        if (a[a.size() - 1 - j] == '\n' && j > 0)
            tail_lengths.push_back(j);
        ++j;
    }
    if (tail_lengths.size() > kept_margin_lines)
        trim.tail_bytes = tail_lengths[tail_lengths.size() - 1 - kept_margin_lines];
    return trim;
}

}  // namespace

std::string cap_text(std::string_view text)
{
    if (text.size() <= max_diff_chars)
        return std::string(text);
    return first_chars(text, max_diff_chars);
}

FileDiff make_file_diff(std::string_view path, std::optional<std::string_view> old_text,
                        std::optional<std::string_view> new_text)
{
    init_libgit2_once();
    std::string_view old_side = old_text.value_or(std::string_view());
    std::string_view new_side = new_text.value_or(std::string_view());

    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.context_lines = 3;
    options.interhunk_lines = 0;
    options.flags = GIT_DIFF_FORCE_TEXT | GIT_DIFF_INDENT_HEURISTIC;

    Trim trim = common_ends(old_side, new_side);
    std::string_view old_part = old_side.substr(trim.head_bytes);
    std::string_view new_part = new_side.substr(trim.head_bytes);
    old_part.remove_suffix(trim.tail_bytes);
    new_part.remove_suffix(trim.tail_bytes);
    Writer writer;
    writer.offset = static_cast<int>(trim.head_lines);
    git_diff_buffers(old_part.data(), old_part.size(), nullptr, new_part.data(), new_part.size(), nullptr, &options,
                     nullptr, nullptr, on_hunk, on_line, &writer);

    FileDiff diff;
    diff.added = writer.added;
    diff.removed = writer.removed;
    if (writer.text.empty())
        return diff;
    std::string p(path);
    std::string text = "diff --git a/" + p + " b/" + p + "\n";
    if (!old_text)
        text += "new file mode 100644\n";
    else if (!new_text)
        text += "deleted file mode 100644\n";
    text += "--- " + (old_text ? "a/" + p : std::string("/dev/null")) + "\n";
    text += "+++ " + (new_text ? "b/" + p : std::string("/dev/null")) + "\n";
    text += writer.text;
    diff.text = cap_text(text);
    return diff;
}

}  // namespace qm::code
