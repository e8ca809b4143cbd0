#pragma once
// Starting a stored program: its command found by platform::find_executable (on this platform:
// the absolute folders of a ':'-separated PATH, no extensions, a candidate must be an executable
// file, a relative command made absolute against our own working folder), started in a process
// group of its own with three pipes and its own settings in its environment, then the protocol
// handshake ("initialize", revision "2025-06-18", and "notifications/initialized"). Stopping kills
// the whole group, so a launcher never leaves its server behind.
//
// Threads: runs on a worker; the caller holds the program's slot lock, so one program is started
// at most once at a time.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "programs/link.h"
#include "programs/records.h"
#include "programs/result_code.h"

namespace qm::programs {

inline constexpr std::chrono::seconds initialize_time_limit{60};

// The PATH a program gets: the executable's folder first, then our own PATH's folders. Nothing
// when the folder cannot be written into a PATH value (it holds ':'), and PATH is then inherited.
std::optional<std::string> build_child_path(const std::filesystem::path& executable);

// Our environment, PATH from build_child_path, then the program's own settings (a later entry
// replacing an earlier one of the same name).
std::vector<std::string> build_child_environment(const std::filesystem::path& executable, const Settings& env);

// A live, initialised link, or not_found or start_failed.
[[nodiscard]] std::expected<Link, ResultCode>
start_program(const Program& program, const std::filesystem::path& working_folder,
              std::chrono::milliseconds init_limit = initialize_time_limit);

}  // namespace qm::programs
