#include "lib/debug_log.h"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace qm {

namespace {

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > s.size())
            return false;
        auto c1 = static_cast<unsigned char>(s[i + 1]);
        if (c1 < lo || c1 > hi)
            return false;
        for (std::size_t k = 2; k < len; ++k) {
            auto ck = static_cast<unsigned char>(s[i + k]);
            if (ck < 0x80 || ck > 0xBF)
                return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

void write_debug_line(std::string_view text)
{
    // Read at every call, so setting the variable while the program runs takes effect at once.
    const char* target = std::getenv("QM_DESKTOP_DEBUG");
    if (target == nullptr || *target == '\0' || !is_utf8(target))
        return;
    // Non-blocking, so a named pipe without a reader fails at once instead of hanging the caller.
    int fd = ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    // The text and its line feed go out in one write: with O_APPEND the kernel places each write
    // whole at the end, so lines from different threads and processes never interleave.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0)
            break;  // a failed write is ignored: logging never changes the outcome of the caller
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace qm
