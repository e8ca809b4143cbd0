/*
 * Carries out the general desktop commands and start-up's first-run rule. Each command cuts its
 * text to fixed character limits, hands it to the desktop and turns a desktop failure into a
 * command failure carrying the desktop's own text. Success answers null, except for desktop_info's
 * object and desktop_set_login's read-back state. apply_first_run reads the stored preferences
 * from the configuration folder and writes them back only while they say the program never
 * started.
 */
#include "shell/system_commands.h"

#include <cstdlib>
#include <fstream>

#include "browser/find_browser.h"
#include "config/app_context.h"
#include "core/debug_log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/os.h"
#include "prefs/prefs.h"
#include "updates/updates.h"

namespace qm {

namespace {

constexpr std::size_t max_title_chars = 80;
constexpr std::size_t max_body_chars = 240;
constexpr std::size_t max_tip_chars = 64;
constexpr std::size_t max_label_chars = 40;
constexpr std::size_t max_computer_chars = 40;

bool is_blank(std::string_view text)
{
    return trim_white_space(text).empty();
}

}  // namespace

std::string read_computer_name()
{
    const std::string name = platform::computer_name();
    // The UTF-8 check comes before trimming and cutting, so a name that fails it yields an empty
    // string rather than a shortened one.
    if (!is_valid_utf8(name))
        return {};
    return first_chars(trim_white_space(name), max_computer_chars);
}

CommandResult desktop_info(Desktop& app, Keys& keys, updates::Updates& updates)
{
    const std::string version(config::app_version_text);
    const bool login = app.is_autostart_enabled().value_or(false);
    // Both locks stay held until the function returns, across the browser search and the
    // computer-name read below.
    auto shortcut = keys.lock();
    auto status = updates.status.lock();
    const auto browser = browser::find_browser();
    Json info = Json::object();
    info["os"] = platform::os_word;
    info["version"] = version;
    info["login"] = login;
    info["shortcut"] = to_string(*shortcut);
    info["update"] = updates::to_json(*status);
    // The key is present in every answer, holding null when no browser is found.
    info["browser"] = browser ? Json(browser::browser_kind_name(browser->kind)) : Json(nullptr);
    info["computer"] = read_computer_name();
    return info;
}

CommandResult desktop_note(Desktop& app, const std::string& title, const std::string& body)
{
    write_debug_line("note");
    if (auto shown = app.notify(first_chars(title, max_title_chars), first_chars(body, max_body_chars)); !shown)
        return command_failure(shown.error());
    return nullptr;
}

CommandResult desktop_tray(Desktop& app, const Bytes& png, const std::string& tip)
{
    write_debug_line("tray " + std::to_string(png.size()) + " bytes");
    // The copy is written before the size check, so even a picture refused as "too_big" is saved,
    // at the variable's value with ".tray.png" appended; a value that is not UTF-8 skips the copy.
    if (const char* log = std::getenv("QM_DESKTOP_DEBUG"); log != nullptr && is_valid_utf8(log)) {
        // A copy for diagnosis; a failure does not matter.
        std::ofstream copy(std::string(log) + ".tray.png", std::ios::binary | std::ios::trunc);
        copy.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    // Example: a 262145-byte picture fails here, and neither the icon nor the tooltip is touched.
    if (png.size() > tray_picture_limit)
        return command_failure("too_big");
    // The desktop answers "no_tray" while the icon "main" does not exist, before it decodes.
    if (auto set = app.set_tray_icon(main_tray_id, Image{Image::Format::png, png, 0, 0}); !set)
        return command_failure(set.error());
    // The tooltip is set only after the picture succeeded; a tooltip failure leaves the new
    // picture in place.
    if (auto set = app.set_tray_tooltip(main_tray_id, first_chars(tip, max_tip_chars)); !set)
        return command_failure(set.error());
    return nullptr;
}

CommandResult desktop_words(Desktop& app, const Items& items, const std::string& open, const std::string& today,
                            const std::string& quit)
{
    write_debug_line("words " + open + "|" + today + "|" + quit);
    const std::string* labels[] = {&open, &today, &quit};
    // items.ids and labels both hold three entries, matched by position: open, today, quit. A
    // failure stops the loop and leaves earlier labels changed.
    for (std::size_t i = 0; i < items.ids.size(); ++i) {
        if (is_blank(*labels[i]))
            continue;
        // The label itself is not trimmed.
        if (auto set = app.set_tray_menu_label(items.ids[i], first_chars(*labels[i], max_label_chars)); !set)
            return command_failure(set.error());
    }
    return nullptr;
}

CommandResult desktop_set_login(Desktop& app, bool on)
{
    // A state that cannot be read counts as the opposite of the request, so the change is
    // attempted; e.g. on=true with an unreadable state gives enabled=false and calls
    // enable_autostart.
    const bool enabled = app.is_autostart_enabled().value_or(!on);
    if (enabled != on) {
        auto changed = on ? app.enable_autostart() : app.disable_autostart();
        if (!changed)
            return command_failure(changed.error());
    }
    write_debug_line(std::string("login ") + (on ? "true" : "false"));
    // The answer is the state read again after any change; when that read fails, the requested
    // value is answered.
    return app.is_autostart_enabled().value_or(on);
}

FirstRun apply_first_run(Desktop& app, const std::filesystem::path& config_folder)
{
    prefs::Prefs prefs = prefs::load_prefs(config_folder);
    // After the first start the loaded preferences are returned as they are, with nothing written.
    if (!prefs.started) {
        if (auto enabled = app.enable_autostart(); !enabled)
            write_debug_line("login not set: " + enabled.error());
        // Once only, even when turning it on failed: the user's later choice stands.
        prefs = prefs::update_prefs(config_folder, [](prefs::Prefs& p) { p.started = true; }).prefs;
    }
    return FirstRun{prefs.shortcut};
}

}  // namespace qm
