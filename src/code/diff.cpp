#include "code/diff.h"

#include <mutex>

#include <git2.h>

#include "core/text.h"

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
    std::string text;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
};

int on_hunk(const git_diff_delta*, const git_diff_hunk* hunk, void* payload)
{
    auto* writer = static_cast<Writer*>(payload);
    writer->text += "@@ -";
    append_range(writer->text, hunk->old_start, hunk->old_lines);
    writer->text += " +";
    append_range(writer->text, hunk->new_start, hunk->new_lines);
    writer->text += " @@\n";
    return 0;
}

int on_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload)
{
    auto* writer = static_cast<Writer*>(payload);
    char sign = 0;
    switch (line->origin) {
    case GIT_DIFF_LINE_CONTEXT: sign = ' '; break;
    case GIT_DIFF_LINE_ADDITION: sign = '+'; ++writer->added; break;
    case GIT_DIFF_LINE_DELETION: sign = '-'; ++writer->removed; break;
    default: return 0;  // the end-of-file markers: written below from the line itself
    }
    writer->text += sign;
    writer->text.append(line->content, line->content_len);
    if (line->content_len == 0 || line->content[line->content_len - 1] != '\n')
        writer->text += "\n\\ No newline at end of file\n";
    return 0;
}

}  // namespace

bool is_binary(std::string_view bytes)
{
    return bytes.substr(0, binary_probe_bytes).find('\0') != std::string_view::npos;
}

bool uses_crlf(std::string_view text)
{
    std::size_t lf = 0;
    std::size_t crlf = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++lf;
            if (i > 0 && text[i - 1] == '\r')
                ++crlf;
        }
    }
    return crlf > 0 && crlf == lf;
}

std::string crlf_to_lf(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

std::string to_crlf(std::string_view text)
{
    std::string lf = crlf_to_lf(text);
    std::string out;
    out.reserve(lf.size() + lf.size() / 16);
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string cap_text(std::string_view text)
{
    if (text.size() <= max_diff_chars)
        return std::string(text);
    return first_chars(text, max_diff_chars);
}

FileDiff make_file_diff(std::string_view path, const std::optional<std::string>& old_text,
                        const std::optional<std::string>& new_text)
{
    init_libgit2_once();
    const std::string empty;
    const std::string& old_side = old_text ? *old_text : empty;
    const std::string& new_side = new_text ? *new_text : empty;

    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.context_lines = 3;
    options.interhunk_lines = 0;
    options.flags = GIT_DIFF_FORCE_TEXT | GIT_DIFF_INDENT_HEURISTIC;

    Writer writer;
    git_diff_buffers(old_side.data(), old_side.size(), nullptr, new_side.data(), new_side.size(), nullptr, &options,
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
