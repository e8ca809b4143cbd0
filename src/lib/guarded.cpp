#include "lib/guarded.h"

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace qm {

void end_program_for_fault(std::string_view message)
{
    std::string line(message);
    line += '\n';
    // One write, so the line stays whole even while other threads write to standard error.
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(101);
}

}  // namespace qm
