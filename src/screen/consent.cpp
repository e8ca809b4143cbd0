#include "screen/consent.h"

#include "config/app_context.h"
#include "core/debug_log.h"
#include "desktop/ask_user.h"
#include "desktop/desktop.h"
#include "platform/os.h"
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

void emit_allowed(Desktop& app, bool allowed)
{
    Json payload = Json::object();
    payload["allowed"] = allowed;
    app.emit_event("screen-allowed", payload);
}

}  // namespace

const ScreenConsentTexts& consent_texts(std::string_view lang)
{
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
    return prefs::load_prefs(*folder).screen;
}

std::expected<bool, std::string> desktop_screen_allow(Desktop& app, Screen& screen,
                                                      const std::optional<std::string>& lang)
{
    set_screen_language(screen, lang);
    auto hold = screen.consent_gate.try_enter();
    if (!hold)
        return std::unexpected(std::string("busy"));

    auto folder = platform::resolve_app_config_dir();
    if (!folder)
        return std::unexpected(folder.error());

    const ScreenConsentTexts& texts = consent_texts(screen_language(screen));
    MessageDialog dialog;
    dialog.kind = MessageDialog::Kind::warning;
    dialog.title = std::string(texts.title);
    dialog.text = std::string(texts.message);
    dialog.ok_label = std::string(texts.accept);
    dialog.cancel_label = std::string(texts.refuse);

    // The answer comes back on the main thread; a dialog dropped unanswered counts as no.
    const bool yes = ask_yes_no_and_wait(app, std::move(dialog));

    if (yes) {
        auto saved = prefs::update_prefs(*folder, [](prefs::Prefs& p) { p.screen = true; }).saved;
        if (!saved)
            return std::unexpected(std::string("save_failed"));
    }
    write_debug_line(std::string("screen dialog: ") + (yes ? "yes" : "no"));
    if (yes)
        emit_allowed(app, true);
    return yes;
}

std::expected<bool, std::string> desktop_screen_disallow(Desktop& app, Screen& screen)
{
    end_screen_session(app, screen, std::nullopt, ScreenEnd::computer);
    auto folder = platform::resolve_app_config_dir();
    if (!folder)
        return std::unexpected(folder.error());
    auto saved = prefs::update_prefs(*folder, [](prefs::Prefs& p) { p.screen = false; }).saved;
    emit_allowed(app, false);
    if (!saved)
        return std::unexpected(std::string("save_failed"));
    return false;
}

Json desktop_screen_state(Screen& screen, const std::optional<std::string>& lang)
{
    set_screen_language(screen, lang);
    Json state = Json::object();
    state["allowed"] = is_screen_allowed();
    state["os"] = std::string(platform::os_word);
    state["version"] = std::string(config::app_version_text);
    state["supported"] = screen.facilities.supported && screen.facilities.supported();
    return state;
}

}  // namespace qm::screen
