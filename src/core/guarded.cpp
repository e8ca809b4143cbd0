#include "core/guarded.h"

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/process.h"

namespace qm {

void end_program_for_fault(std::string_view message)
{
    std::string line(message);
    line += '\n';
    // One write, so the line stays whole even while other threads write to standard error.
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    // The children die with the program, as they do when it quits.
    platform::kill_all_children();
    std::_Exit(101);
}

}  // namespace qm
