#pragma once
// Tool listing and connecting: the paged "tools/list" turned into `ToolEntry` objects within a
// size budget, the program slots, reading and recording one program of "programs.json" under
// the list lock, `connect_program` (a restart that records its outcome) and the page command
// `desktop_program_tools`.
//
// Threads: all of it runs on workers; locks as `Programs` (state.h) describes.
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/command_result.h"
#include "programs/records.h"
#include "programs/result_code.h"
#include "programs/state.h"

namespace qm::programs {

inline constexpr std::chrono::seconds list_page_time_limit{20};
inline constexpr std::size_t max_list_pages = 5;
inline constexpr std::size_t max_tool_list_bytes = 24576;

// {"name","title","description","inputSchema","readOnly"} from one listed entry, or nothing when
// it has no text "name" or no object "inputSchema".
std::optional<Json> read_tool_entry(const Json& listed);
// Every page of "tools/list" (at most 5), the entries within 24576 bytes; or list_failed.
[[nodiscard]] std::expected<std::vector<Json>, ResultCode>
list_program_tools(ProgramConnection& link, std::chrono::milliseconds page_limit = list_page_time_limit);

bool program_id_matches(const Program& program, std::string_view id);
// The stored list, read under the list lock.
std::vector<Program> load_stored_programs(Programs& programs, const std::filesystem::path& data);
std::optional<Program> find_program(Programs& programs, const std::filesystem::path& data, std::string_view id);
// Replaces the stored program's tools and error and saves the list; its view, or nothing when
// the id is not stored or the list cannot be written.
std::optional<Json> record_program_tools(Programs& programs, const std::filesystem::path& data, std::string_view id,
                                         std::optional<std::vector<Json>> tools, std::optional<ResultCode> error);

SlotShare get_program_slot(Programs& programs, std::string_view id);
// Takes the id's slot out of the map, marks it closed and stops its program.
void close_program_slot(Programs& programs, std::string_view id);
// Fetches the id's slot and takes its lock, fetching again while the slot held was closed.
std::pair<SlotShare, std::unique_lock<std::mutex>> lock_open_slot(Programs& programs, std::string_view id);

// Restarts a stored program, lists its tools and records the outcome; its view, or gone.
[[nodiscard]] std::expected<Json, ResultCode> connect_program(Programs& programs, const ProgramDirs& dirs,
                                                              std::string_view id);

CommandResult desktop_program_tools(Programs& programs, const std::string& id);

}  // namespace qm::programs
