/*
 * Holds the consent dialog's texts in English and Spanish and keeps the chosen language in the
 * screen state behind its lock. It also reads and writes the consent flag through the preferences
 * in the app's config folder. ask_screen_consent builds a warning dialog from those texts and
 * blocks until the answer comes. Saving the flag and telling the windows about it are separate
 * calls, save_screen_consent and emit_screen_allowed.
 */
#include "screen/consent.h"

#include "core/json.h"
#include "desktop/ask_user.h"
#include "desktop/desktop.h"
#include "platform/paths.h"
#include "prefs/prefs.h"

namespace qm::screen {

namespace {

constexpr ScreenConsentTexts english{
    "Quillomere",
    "Let your phone see this screen and use the mouse and keyboard? You can stop it at any time from this computer.",
    "Yes",
    "No",
};

constexpr ScreenConsentTexts spanish{
    "Quillomere",
    "¿Dejas que tu teléfono vea esta pantalla y use el mouse y el teclado? Puedes detenerlo en cualquier momento desde "
    "esta computadora.",
    "Sí",
    "No",
};

}  // namespace

const ScreenConsentTexts& consent_texts(std::string_view lang)
{
    // Any value other than "es" gets English, so an unchecked language still yields a dialog.
    return lang == "es" ? spanish : english;
}

std::optional<std::string> consent_language(const std::optional<std::string>& lang)
{
    if (lang && (*lang == "en" || *lang == "es"))
        return *lang;
    return std::nullopt;
}

void set_screen_language(Screen& screen, const std::optional<std::string>& lang)
{
    // An absent or unknown language leaves the stored one as it was, so one bad request does not
    // reset the language.
    if (auto chosen = consent_language(lang))
        *screen.lang.lock() = *chosen;
}

std::string screen_language(Screen& screen)
{
    return *screen.lang.lock();
}

bool is_screen_allowed()
{
    auto folder = platform::resolve_app_config_dir();
    if (!folder)
        return false;
    // Read on every call, so a flag written by save_screen_consent is seen by the next check.
    return prefs::load_prefs(*folder).screen;
}

bool ask_screen_consent(Desktop& app, std::string_view lang)
{
    const ScreenConsentTexts& texts = consent_texts(lang);
    MessageDialog dialog;
    dialog.kind = MessageDialog::Kind::warning;
    dialog.title = std::string(texts.title);
    dialog.text = std::string(texts.message);
    dialog.ok_label = std::string(texts.accept);
    dialog.cancel_label = std::string(texts.refuse);
    // The answer comes back on the main thread; a dialog dropped unanswered counts as no.
    return ask_yes_no_and_wait(app, std::move(dialog));
}

bool save_screen_consent(const std::filesystem::path& folder, bool allowed)
{
    // True only when the update reports a saved result; the flag is changed inside the update
    // callback.
    return prefs::update_prefs(folder, [allowed](prefs::Prefs& p) { p.screen = allowed; }).saved.has_value();
}

void emit_screen_allowed(Desktop& app, bool allowed)
{
    Json payload = Json::object();
    payload["allowed"] = allowed;
    app.emit_event("screen-allowed", payload);
}

}  // namespace qm::screen
