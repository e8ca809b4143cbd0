#pragma once
// The operating system's word for this build, sent wherever the web application and the update
// endpoint ask which system this computer runs, so that they send what fits this computer; and
// this computer's name.
#include <string>
#include <string_view>

namespace qm::platform {

inline constexpr std::string_view os_word = "linux";

// This computer's name as the system gives it: COMPUTERNAME where it is set (as on Windows),
// else the host name. Empty when neither can be read. Bytes as they are, neither trimmed nor
// checked.
std::string computer_name();

}  // namespace qm::platform
