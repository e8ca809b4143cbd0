/*
 * Reads this computer's name from COMPUTERNAME or the kernel's host name.
 */
#include "platform/os.h"

#include <climits>
#include <cstdlib>

#include <unistd.h>

namespace qm::platform {

std::string computer_name()
{
    if (const char* value = std::getenv("COMPUTERNAME"))
        return value;
    char name[HOST_NAME_MAX + 1] = {};
    // Leaves the final zero for a truncated name.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

}  // namespace qm::platform
