/*
 * Builds the consent message for one or more drafts and asks the user through a native yes/no
 * dialog. The texts are chosen by language. The message is built with its characters counted and
 * is refused above 8000. `confirm_programs` first takes `consent_gate`, so a request made while
 * another dialog holds it gets `busy`. It then waits on the worker for the answer.
 */
#include "programs/consent.h"

#include <algorithm>
#include <memory>

#include "core/debug_log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "desktop/ask_user.h"
#include "desktop/desktop.h"
#include "programs/drafts.h"

namespace qm::programs {

namespace {

// Positional initialisation: entries must stay in `ConsentTexts` field order (title, one, several,
// heading, hidden value, warning, confirm, refuse).
constexpr ConsentTexts english{
    "Quillomere",
    "Let Quillomere run this program on this computer?",
    "Let Quillomere run these programs on this computer?",
    "Settings:",
    "hidden, {} characters",
    "It runs with your account's access to this computer whenever a chat uses it. Add only programs you trust.",
    "Add",
    "Cancel",
};

constexpr ConsentTexts spanish{
    "Quillomere",
    "¿Dejas que Quillomere ejecute este programa en esta computadora?",
    "¿Dejas que Quillomere ejecute estos programas en esta computadora?",
    "Ajustes:",
    "oculto, {} caracteres",
    "Se ejecuta con el acceso de tu cuenta a esta computadora cada vez que un chat lo usa. Agrega solo programas en "
    "los que confías.",
    "Agregar",
    "Cancelar",
};

// Words are matched as substrings of the upper-cased name, so "API_KEY" is hidden, and so are
// "MONKEY" and "AUTHOR".
constexpr std::string_view secret_words[] = {"KEY",    "TOKEN", "SECRET",     "PASSWORD",
                                             "PASSWD", "AUTH",  "CREDENTIAL", "PRIVATE"};

}  // namespace

const ConsentTexts& program_consent_texts(std::string_view lang)
{
    return lang == "es" ? spanish : english;
}

std::string format_hidden_value(const ConsentTexts& texts, std::string_view value)
{
    std::string out(texts.hidden_value);
    // `hidden_value` must hold "{}", as both tables above do; the value itself never appears, only
    // its character count from `count_chars`.
    const std::size_t at = out.find("{}");
    return out.replace(at, 2, std::to_string(count_chars(value)));
}

bool is_secret_setting(std::string_view name)
{
    // Only ASCII letters are upper-cased; other bytes, including those of UTF-8 sequences, are
    // copied unchanged.
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return std::any_of(std::begin(secret_words), std::end(secret_words),
                       [&](std::string_view word) { return upper.find(word) != std::string::npos; });
}

std::optional<std::string> build_consent_text(const std::vector<Draft>& drafts, const ConsentTexts& texts)
{
    // The limit counts the characters of the message itself; the escapes that make invisible
    // characters visible do not count against it.
    std::string message;
    std::size_t chars = 0;
    // Text of our own is appended as it is.
    auto add = [&](std::string_view text) {
        message += text;
        chars += count_chars(text);
    };
    // Shown text is appended with invisible characters escaped, but counted at its original
    // length, so escapes do not push a message over the limit.
    auto add_shown = [&](std::string_view text) {
        message += visible_text(text);
        chars += count_chars(text);
    };
    // The singular question is used only for exactly one draft.
    add(drafts.size() == 1 ? texts.question_one : texts.question_several);
    for (const Draft& draft : drafts) {
        add("\n\n");
        add_shown(draft.name);
        add("\n");
        add_shown(format_command_line(draft.command, draft.args));
        // Programs without settings get no settings heading.
        if (draft.env.empty())
            continue;
        add("\n");
        add(texts.settings_heading);
        for (const auto& [name, value] : draft.env) {
            add("\n");
            add_shown(name);
            add(" = ");
            // For a secret-looking name only the character count is shown, never the value.
            if (is_secret_setting(name))
                add(format_hidden_value(texts, value));
            else
                add_shown(value);
        }
    }
    add("\n\n");
    add(texts.warning);
    // The limit is tested once the whole message, warning included, has been built.
    if (chars > max_consent_chars)
        return std::nullopt;
    return message;
}

std::expected<void, ResultCode> confirm_programs(Desktop& app, Programs& programs, const std::vector<Draft>& drafts,
                                                 std::string_view lang)
{
    // A second request while the gate is taken is answered `busy` at once instead of waiting.
    auto hold = programs.consent_gate.try_enter();
    if (!hold)
        return std::unexpected(ResultCode::busy);

    const ConsentTexts& texts = program_consent_texts(lang);
    auto message = build_consent_text(drafts, texts);
    if (!message)
        return std::unexpected(ResultCode::too_long);

    MessageDialog dialog;
    dialog.kind = MessageDialog::Kind::info;
    dialog.title = std::string(texts.title);
    dialog.text = std::move(*message);
    dialog.ok_label = std::string(texts.confirm);
    dialog.cancel_label = std::string(texts.refuse);

    // Blocks this worker until the user answers the dialog.
    const bool yes = ask_yes_no_and_wait(app, std::move(dialog));
    write_debug_line(yes ? "program dialog: add" : "program dialog: cancel");
    if (!yes)
        return std::unexpected(ResultCode::declined);
    return {};
}

}  // namespace qm::programs
