/*
 * Checks and normalises drafts, builds the command line as the user sees it, and draws new program
 * ids. `check_draft` collapses the name and trims the command before measuring them. It then tests
 * name, command, arguments, the whole shown command line and settings, stopping at the first
 * failure. `quote_word` gives both the display form and the length that is limited.
 */
#include "programs/drafts.h"

#include <algorithm>

#include "core/ids.h"
#include "core/text.h"
#include "core/utf8.h"

namespace qm::programs {

namespace {

bool is_ascii_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The name is limited to 100 characters. Its first character must be an ASCII letter or '_', and
// the rest must be ASCII letters, digits or '_'. So "_A1" passes, while "1A", "A-B" and any
// non-ASCII name fail.
bool setting_name_ok(std::string_view name)
{
    if (name.empty() || count_chars(name) > max_setting_name_chars)
        return false;
    if (!is_ascii_letter(name[0]) && name[0] != '_')
        return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

}  // namespace

bool has_no_control_chars(std::string_view text)
{
    // Tested per code point rather than per byte, so multi-byte characters are judged as whole
    // characters.
    for (char32_t c : code_points(text)) {
        if (is_control_char(c))
            return false;
    }
    return true;
}

bool check_env(const Settings& env)
{
    for (const auto& [name, value] : env) {
        if (!setting_name_ok(name))
            return false;
        // Values may hold spaces and any non-control character; their length is counted in
        // characters, not bytes.
        if (!has_no_control_chars(value) || count_chars(value) > max_setting_value_chars)
            return false;
    }
    return true;
}

std::string quote_word(std::string_view word)
{
    const auto cps = code_points(word);
    // An empty word counts as not plain, so it is shown as "" and stays visible on the line.
    const bool plain =
        !word.empty() && std::none_of(cps.begin(), cps.end(), [](char32_t c) { return is_white_space(c) || c == '"'; });
    if (plain)
        return std::string(word);
    // For example, say "hi" becomes "say \"hi\"".
    std::string out = "\"";
    for (char c : word) {
        if (c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string format_command_line(std::string_view command, const std::vector<std::string>& args)
{
    std::string line = quote_word(command);
    for (const std::string& arg : args) {
        line.push_back(' ');
        line += quote_word(arg);
    }
    return line;
}

std::expected<Draft, ResultCode> check_draft(Draft draft)
{
    // Collapsing happens before the checks, so the 40-character limit applies to the normalised
    // name.
    draft.name = collapse_white_space(draft.name);
    if (draft.name.empty() || count_chars(draft.name) > max_name_chars || !has_no_control_chars(draft.name))
        return std::unexpected(ResultCode::bad_name);

    draft.command = trim_white_space(draft.command);
    if (draft.command.empty() || !has_no_control_chars(draft.command))
        return std::unexpected(ResultCode::bad_command);

    // The count of arguments is tested before any argument is looked at.
    if (draft.args.size() > max_args)
        return std::unexpected(ResultCode::bad_command);
    for (const std::string& arg : draft.args) {
        if (!has_no_control_chars(arg))
            return std::unexpected(ResultCode::bad_command);
    }
    // The limit applies to the shown line, quotes and backslashes included, so heavily quoted
    // arguments reach 2000 sooner.
    if (count_chars(format_command_line(draft.command, draft.args)) > max_command_line_chars)
        return std::unexpected(ResultCode::bad_command);

    // The number of settings is tested first, then each name and value.
    if (draft.env.size() > max_settings || !check_env(draft.env))
        return std::unexpected(ResultCode::bad_settings);
    return draft;
}

std::string make_program_id(const std::vector<Program>& programs)
{
    // Draws again until no program in the list has the id.
    for (;;) {
        std::string id = "p" + fresh_random_id_text(6);
        const bool taken = std::any_of(programs.begin(), programs.end(), [&](const Program& p) { return p.id == id; });
        if (!taken)
            return id;
    }
}

}  // namespace qm::programs
