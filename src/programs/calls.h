#pragma once
// Tool calls: `desktop_program_call` makes sure the program runs (starting it again when its
// link died), keeps the stored tool list in step with what the program offers, refuses tools
// that are not in that list, sends one "tools/call" and cuts results too large for the page.
//
// Threads: runs on workers, many calls at once; no lock of this subsystem is held while a
// request is out.
#include <chrono>
#include <string>

#include "core/command_result.h"
#include "programs/records.h"
#include "programs/result_code.h"
#include "programs/state.h"

namespace qm::programs {

inline constexpr std::chrono::seconds tool_call_time_limit{55};
inline constexpr std::size_t max_tool_result_bytes = 262144;
inline constexpr std::size_t max_cut_result_chars = 65536;

// The result as it is when its compact JSON is at most 262144 bytes; else its text content
// joined by blank lines, cut to 65536 characters: {"content":[{"type":"text","text":T}],"isError":E}.
Json shrink_tool_result(Json result);

struct CallLimits {
    std::chrono::milliseconds call = tool_call_time_limit;
};

// {"ok": true, "result"} or {"ok": false, "error"}; rejected only when the folders are unknown.
CommandResult desktop_program_call(Programs& programs, const std::string& id, const std::string& tool, Json args,
                                   CallLimits limits = {});

}  // namespace qm::programs
