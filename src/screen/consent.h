#pragma once
// Consent to screen sharing (the flag "screen" of the preferences, asked once in a native dialog
// and withdrawable at any time), the language of the dialog and the banner, and what the pages
// learn before they offer screen sharing.
//
// Threads: ask_screen_consent runs on a worker and waits there for the dialog's answer, which
// the main thread gives; the rest runs on any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Asks the user in the consent dialog over the main window, in the language given, and waits for
// the answer; a dialog dropped unanswered counts as no.
bool ask_screen_consent(Desktop& app, std::string_view lang);
// Writes the consent flag into "prefs.json" in the folder; false when it could not be written.
bool save_screen_consent(const std::filesystem::path& folder, bool allowed);
// The event "screen-allowed" {"allowed"} to every window.
void emit_screen_allowed(Desktop& app, bool allowed);

}  // namespace qm::screen
