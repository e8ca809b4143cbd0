#pragma once
// Screen sharing's page commands. The web application's windows call desktop_screen_state,
// desktop_screen_allow, desktop_screen_disallow, desktop_screen_start and desktop_screen_end; the
// banner window alone calls desktop_screen_answer, desktop_screen_input, desktop_screen_frame_ready
// and desktop_screen_stop, which every other window finds refused as "not_banner".
//
// Threads: desktop_screen_start, desktop_screen_allow and desktop_screen_frame_ready run on task
// pool workers and may block there (a start while its banner answers, a consent while its dialog
// is open, a frame while the eyes thread captures it); the others run on the main thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_args.h"
#include "core/command_result.h"
#include "core/json.h"

namespace qm {
class Desktop;
}

namespace qm::screen {

struct Screen;

// A command answered with raw bytes (a frame's JPEG file), or its failure text.
using BytesResult = std::expected<Bytes, std::string>;

// {"allowed", "os", "version", "supported"}; a valid lang ("en", "es") becomes the language.
CommandResult desktop_screen_state(Screen& screen, const std::optional<std::string>& lang);
// Asks the user's consent in a dialog; true when given (and saved), false when refused; rejects
// "busy" while the dialog is open and "save_failed" when the consent cannot be saved.
CommandResult desktop_screen_allow(Desktop& app, Screen& screen, const std::optional<std::string>& lang);
// Ends any session and withdraws the consent; false, or "save_failed".
CommandResult desktop_screen_disallow(Desktop& app, Screen& screen);
// Starts a session from a server-signed offer: {"id", "sdp"} with the banner's answer, or
// {"code"[, "detail"]}; never a rejection.
CommandResult desktop_screen_start(Desktop& app, Screen& screen, const std::string& payload, const std::string& sig,
                                   const Json& ice_servers, const std::optional<std::string>& lang);
// Ends the session (of that id, or any): true when one was ended. Why "failed" and "signed_out"
// stay, anything else is "viewer".
CommandResult desktop_screen_end(Desktop& app, Screen& screen, const std::optional<std::string>& id,
                                 const std::optional<std::string>& why);

// The banner's answer to the viewer's offer (none or an unusable one fails the start): null, or
// "not_banner" / "ended".
CommandResult desktop_screen_answer(Screen& screen, std::string_view window, const std::string& id,
                                    const std::optional<std::string>& sdp);
// One viewer input message: null (also when it is refused as bad or too fast), or "not_banner" /
// "ended".
CommandResult desktop_screen_input(Screen& screen, std::string_view window, const std::string& id,
                                   const std::string& message);
// The JPEG of the next frame, or "not_banner", "ended", "busy", "capture_failed", "bad_picture",
// "encode_failed".
BytesResult desktop_screen_frame_ready(Screen& screen, std::string_view window, const std::string& id);
// The banner's Stop: ends the session as "computer" (why "failed" stays); null, or "not_banner".
CommandResult desktop_screen_stop(Desktop& app, Screen& screen, std::string_view window, const std::string& id,
                                  const std::optional<std::string>& why);

}  // namespace qm::screen
