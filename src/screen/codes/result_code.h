#pragma once
// Screen sharing's result codes: every snake_case text its commands reject with, and the codes
// and detail of a start's reply. `to_string` gives the text pages see; nothing else spells these
// texts. They sit below frames/, whose encoder answers its failures with them.
//
// Threads: plain values; safe anywhere.
#include <string>

#include "core/command_result.h"

namespace qm::screen {

enum class ResultCode {
    not_banner,  // the calling window is not the current banner
    ended,  // no live session of that id
    busy,  // a frame is already on its way, or the consent dialog is open
    capture_failed,  // no monitor could be captured
    bad_picture,  // the captured picture cannot be encoded as it is
    encode_failed,  // the JPEG encoder failed
    save_failed,  // "prefs.json" could not be written
    screen_failed,  // a start failed
    screen_not_allowed,  // a start without the user's consent
    screen_busy,  // a start while another session runs
    signature,  // detail of screen_failed: the signed payload was refused
};

const char* to_string(ResultCode code);

// Rejects a page's call with the code's text.
inline CommandResult command_failure(ResultCode code)
{
    return qm::command_failure(to_string(code));
}
using qm::command_failure;

// A failure of a step that a command turns into its rejection.
template <class T> using ScreenResult = std::expected<T, ResultCode>;

}  // namespace qm::screen
