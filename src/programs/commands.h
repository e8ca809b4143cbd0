#pragma once
// The page commands that list and change the user's programs: `desktop_programs`,
// `desktop_program_add`, `desktop_program_import` and `desktop_program_remove`, with the two
// routines that change the list under its lock for the adding commands. (`desktop_program_tools`
// is in tools.h, `desktop_program_call` in calls.h.)
//
// Threads: every command runs as a task on a worker. The list lock is held for one load and at
// most one save at a time, never across the consent dialog or a program's start.
#include <expected>
#include <string>
#include <vector>

#include "core/command_result.h"
#include "programs/records.h"
#include "programs/result_code.h"
#include "programs/state.h"

namespace qm {
class Desktop;
}

namespace qm::programs {

inline constexpr std::size_t max_programs = 20;
inline constexpr std::size_t max_import_names = 20;

// Stores the drafts with new ids (after keeping a copy of an unreadable list), then connects each;
// the views that came back, or too_many or save_failed.
[[nodiscard]] std::expected<std::vector<Json>, ResultCode> add_programs(Programs& programs, const ProgramDirs& dirs,
                                                                        std::vector<Draft> drafts);
// too_many when n more programs would make the list longer than 20.
[[nodiscard]] std::expected<void, ResultCode> check_program_room(Programs& programs, const std::filesystem::path& data,
                                                                 std::size_t n);

CommandResult desktop_programs(Programs& programs);
CommandResult desktop_program_add(Desktop& app, Programs& programs, Draft draft, const std::string& lang);
CommandResult desktop_program_import(Desktop& app, Programs& programs, const std::string& from,
                                     const std::vector<std::string>& names, const std::string& lang);
CommandResult desktop_program_remove(Programs& programs, const std::string& id);

}  // namespace qm::programs
