#pragma once
// The operating system's word for this build, sent wherever the web application and the update
// endpoint ask which system this computer runs, so that they send what fits this computer.
#include <string_view>

namespace qm::platform {

inline constexpr std::string_view os_word = "linux";

}  // namespace qm::platform
