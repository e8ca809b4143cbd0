#include "core/debug_log.h"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/text.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/process.h"

namespace qm {

void write_debug_line(std::string_view text)
{
    // Read at every call, so setting the variable while the program runs takes effect at once.
    const char* target = std::getenv("QM_DESKTOP_DEBUG");
    if (target == nullptr || *target == '\0' || !is_valid_utf8(target))
        return;
    // Non-blocking, so a named pipe without a reader fails at once instead of hanging the caller.
    int fd = ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    // A named pipe whose reader leaves between the open and the write must fail the write, not
    // end the program: logging never changes the outcome of the caller.
    platform::ignore_broken_pipe_signal();
    // The text and its line feed go out in one write: with O_APPEND the kernel places each write
    // whole at the end, so lines from different threads and processes never interleave.
    // Callers pass text from outside too (a server's answer, a page's labels): whatever it holds,
    // it stays on one line, so no text can forge a line of its own.
    std::string line = visible_text(text);
    line += '\n';
    // A failed write is ignored: logging never changes the outcome of the caller.
    (void)platform::write_all(fd, line);
    ::close(fd);
}

}  // namespace qm
