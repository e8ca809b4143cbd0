#include "core/home_thread.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm {

void report_off_home_thread(const std::source_location& where)
{
    // One write, so that the line is whole in a death test's captured output.
    std::string line = std::string(where.function_name()) + " called off its home thread\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace qm
