/*
 * Reads many files' contents at one revision from a single "git cat-file --batch" run.
 * fetch_old_contents writes one "base:path" request per path from a feeder thread, while the
 * calling thread reads the answers in the same order through BatchReader and parses each header
 * with header_size. Writing and reading at the same time keeps either side from stalling on a full
 * pipe. The feeder is joined only after git has been ended.
 */
#include "code/git_batch.h"

#include <algorithm>
#include <array>
#include <thread>

#include "code/git.h"
#include "code/text_rules.h"
#include "core/utf8.h"
#include "platform/process.h"

namespace qm::code {

namespace fs = std::filesystem;

namespace {

// Reads git's standard output through a fixed buffer: lines and exact byte counts.
class BatchReader {
public:
    explicit BatchReader(platform::Pipe& pipe) : m_pipe(pipe) {}

    // One line with its line feed; none at the end of the output or on a failure.
    std::optional<std::string> line()
    {
        // Bytes are taken one at a time from the buffer, and text read before the output ends
        // without a line feed is dropped.
        std::string text;
        for (;;) {
            if (m_at == m_len && !fill())
                return std::nullopt;
            char c = m_buffer[m_at++];
            text += c;
            if (c == '\n')
                return text;
        }
    }

    // Exactly n bytes; none on a failure or an early end. Discarded when keep is false.
    std::optional<std::string> bytes(std::uint64_t n, bool keep)
    {
        std::string out;
        while (n > 0) {
            if (m_at == m_len && !fill())
                return std::nullopt;
            // Each step takes what the buffer holds, up to n, so a large body is read 8 KiB at a
            // time. With keep false, the bytes are skipped and nothing is stored.
            std::size_t take = std::min<std::uint64_t>(n, m_len - m_at);
            if (keep)
                out.append(m_buffer.data() + m_at, take);
            m_at += take;
            n -= take;
        }
        return out;
    }

private:
    bool fill()
    {
        // The read blocks until bytes arrive. A 0-byte read is the end of the output and, like an
        // error, stops reading.
        auto got = m_pipe.read_some(m_buffer);
        if (!got || *got == 0)
            return false;
        m_at = 0;
        m_len = *got;
        return true;
    }

    platform::Pipe& m_pipe;
    std::array<char, 8192> m_buffer{};
    std::size_t m_at = 0;
    std::size_t m_len = 0;
};

// The size at the end of a cat-file header, or none.
std::optional<std::uint64_t> header_size(std::string_view header)
{
    // The size is the last space-separated field, so "<id> blob 123" gives 123. A leading '+' is
    // allowed, and any other non-digit gives none.
    std::size_t space = header.rfind(' ');
    std::string_view digits = space == std::string_view::npos ? header : header.substr(space + 1);
    if (!digits.empty() && digits[0] == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // The test runs before multiplying, so that value * 10 + digit stays within 64 bits, and a
        // larger number gives none.
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The feeder thread's body: writes the requests, ignores a failure, closes git's input.
void feed_cat_file_input(platform::Pipe pipe, std::string input)
{
    (void)pipe.write_all(input);
    // Closing the pipe ends git's input, which lets cat-file finish after the last request.
    pipe.close();
}

}  // namespace

std::string cat_file_requests(std::string_view base, const std::vector<std::string>& paths,
                              const std::vector<std::size_t>& indices)
{
    std::string out;
    // Only the paths the indices pick are written, in the indices' order, as one "base:path" line
    // each.
    for (std::size_t i : indices) {
        out += base;
        out += ':';
        out += paths[i];
        out += '\n';
    }
    return out;
}

std::map<std::string, std::optional<std::string>> fetch_old_contents(const fs::path& folder, const std::string& base,
                                                                     const std::vector<std::string>& wanted)
{
    std::map<std::string, std::optional<std::string>> contents;
    std::vector<std::string> kept;
    for (const std::string& path : wanted) {
        // A path holding a line feed would split its request line in two and put every later
        // answer out of step, so it is left out and gets no entry.
        if (path.find('\n') == std::string::npos)
            kept.push_back(path);
    }
    if (kept.empty())
        return contents;
    std::vector<std::size_t> indices(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
        indices[i] = i;
    std::string requests = cat_file_requests(base, kept, indices);

    auto child =
        spawn_git(folder, {"cat-file", "--batch"}, platform::Stdio::pipe, platform::Stdio::pipe, platform::Stdio::null);
    if (!child)
        return contents;
    platform::Pipe out = child->take_stdout();
    // The feeder owns the input pipe and the requests. It runs while this thread reads, so a long
    // request list cannot stall while git waits for its output to be read.
    std::thread feeder(feed_cat_file_input, child->take_stdin(), std::move(requests));

    BatchReader reader(out);
    for (const std::string& path : kept) {
        auto header = reader.line();
        // Answers come in request order, one per kept path. A header that is missing or not valid
        // UTF-8 stops the loop, and the paths after it get no entry.
        if (!header || !is_valid_utf8(*header))
            break;
        std::string_view line = *header;
        while (!line.empty()
               && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // A missing object gets no entry at all, unlike a too large one, which maps to none.
        if (line.ends_with(" missing"))
            continue;
        auto size = header_size(line);
        if (!size)
            continue;
        if (*size <= max_text_file_bytes) {
            // Each body is followed by a line feed, so size + 1 bytes are read and the last one is
            // dropped. An early end stops the loop.
            auto body = reader.bytes(*size + 1, true);
            if (!body)
                break;
            body->resize(*size);
            contents[path] = std::move(*body);
        } else {
            (void)reader.bytes(*size + 1, false);
            contents[path] = std::nullopt;
        }
    }
    // Ending git first wakes a feeder that may still be blocked on a full pipe.
    child->kill_group();
    child->wait_for();
    feeder.join();
    return contents;
}

}  // namespace qm::code
