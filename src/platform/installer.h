#pragma once
// Starting a downloaded installer: its bytes are written into a fresh private folder (mkdtemp,
// mode 0700) as an executable file and started directly, without a shell, in a session of its
// own so that it outlives the program (the process layer's detached start). Any thread; blocks
// only for the file write.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace qm::platform {

// Starts the installer with the one argument `flag`. Answers the installer's path. The folder
// is made under the system's temporary folder ($TMPDIR, else /tmp) and left for the installer.
[[nodiscard]] std::expected<std::filesystem::path, std::string> start_installer(std::span<const std::uint8_t> bytes,
                                                                                const std::string& flag);

}  // namespace qm::platform
