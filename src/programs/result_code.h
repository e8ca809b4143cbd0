#pragma once
// The result codes of the local programs: every failure a command of this subsystem answers,
// and the error a stored program records. `to_string` gives the snake_case text that pages see
// and "programs.json" keeps; nothing else spells these texts.
//
// Threads: plain values; safe anywhere.
#include "core/command_result.h"

namespace qm::programs {

enum class ResultCode {
    bad_name,  // a draft's name is empty, too long or holds a control character
    bad_command,  // a draft's command or arguments are empty, too long or hold a control character
    bad_settings,  // a draft's settings break the name or value rules
    too_many,  // the list would hold more than 20 programs
    none_found,  // an import named nothing that the sources hold
    busy,  // the consent dialog is already open
    too_long,  // the consent dialog's text would be too long
    declined,  // the user refused in the consent dialog
    save_failed,  // "programs.json" could not be written
    gone,  // the program is not (or no longer) in the list
    not_found,  // the program's command is not found
    start_failed,  // the program could not be started or did not complete its handshake
    list_failed,  // the program's tool list could not be read
    changed,  // the program's tools changed since the page last saw them
    unknown_tool,  // the program offers no tool of that name
    timeout,  // a tool call had no answer in time
    failed,  // a tool call failed, or the program ended during it
};

const char* to_string(ResultCode code);

// Rejects a page's call with the code's text.
inline CommandResult command_failure(ResultCode code)
{
    return qm::command_failure(to_string(code));
}
using qm::command_failure;

}  // namespace qm::programs
