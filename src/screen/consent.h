#pragma once
// Consent to screen sharing (the flag "screen" of the preferences, asked once in a native dialog
// and withdrawable at any time), the language of the dialog and the banner, and what the pages
// learn before they offer screen sharing.
//
// Threads: desktop_screen_allow runs on a worker and waits there for the dialog's answer, which
// the main thread gives; desktop_screen_disallow and desktop_screen_state run on the main thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

#include "screen/state.h"

namespace qm::screen {

struct ScreenConsentTexts {
    std::string_view title;
    std::string_view message;
    std::string_view accept;
    std::string_view refuse;
};

// Spanish for "es", English otherwise.
const ScreenConsentTexts& consent_texts(std::string_view lang);
// "en" or "es" exactly; none for anything else.
std::optional<std::string> consent_language(const std::optional<std::string>& lang);
void set_screen_language(Screen& screen, const std::optional<std::string>& lang);
std::string screen_language(Screen& screen);

// The consent flag, read from "prefs.json" on every call; false when the folder is unknown.
bool is_screen_allowed();

std::expected<bool, std::string> desktop_screen_allow(Desktop& app, Screen& screen,
                                                      const std::optional<std::string>& lang);
std::expected<bool, std::string> desktop_screen_disallow(Desktop& app, Screen& screen);
// {"allowed", "os", "version", "supported"}.
Json desktop_screen_state(Screen& screen, const std::optional<std::string>& lang);

}  // namespace qm::screen
