// The local programs' records as they come from outside: the program list file, a page's draft,
// another application's import file and a program's tool listing. The first byte picks which.
// A record read must be written and read back the same; a checked draft must agree with the
// draft rules written out here once more and pass its check again unchanged; an imported entry
// must already be a checked draft; a view never carries a setting's value.
#include "fuzz_support.h"

#include <algorithm>
#include <expected>
#include <vector>

#include "core/strict_json.h"
#include "core/utf8.h"
#include "programs/drafts.h"
#include "programs/imports.h"
#include "programs/link.h"
#include "programs/records.h"
#include "programs/tools.h"

namespace {

namespace programs = qm::programs;
using qm::Json;

// Compares only name, command, args and env; used both to match check_draft against the reference
// and to confirm a second check changes nothing.
bool same_draft(const programs::Draft& a, const programs::Draft& b)
{
    return a.name == b.name && a.command == b.command && a.args == b.args && a.env == b.env;
}

// The view's "env" must be exactly setting_names(program.env), and each item a string that is a
// key of program.env, so a view lists setting names and never their values.
void check_view(const programs::Program& program)
{
    const Json view = programs::make_program_view(program);
    QM_FUZZ_CHECK(view.at("env") == programs::setting_names(program.env));
    for (const Json& name : view.at("env"))
        QM_FUZZ_CHECK(name.is_string() && program.env.contains(name.get<std::string>()));
}

// Round trip: the stored JSON, written compactly and read again, must parse to a program whose
// stored JSON is identical, so program_json and parse_program lose nothing between them.
void check_program(const programs::Program& program)
{
    const Json stored = programs::program_json(program);
    // A record sits three levels down in the list file, whose cap leaves room for the deepest
    // tool entry a program can send: read it back with at least that room.
    auto text =
        qm::json::read_json(qm::json::write_compact(stored), {.max_depth = 2 * programs::max_program_json_depth});
    QM_FUZZ_CHECK(text.has_value());
    auto again = programs::parse_program(*text);
    QM_FUZZ_CHECK(again.has_value());
    QM_FUZZ_CHECK(programs::program_json(*again) == stored);
    check_view(program);
}

// The draft rules written out once more, from code points up, as the reference for check_draft.
namespace reference {

// Takes the length from the lead byte alone and does not look at continuation bytes, so it expects
// valid UTF-8; e.g. C3 A9 gives length 2, c = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
std::vector<char32_t> code_points(std::string_view text)
{
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

// The code points the reference counts as blank: tab through carriage return, space, and the wider
// Unicode spaces and line and paragraph separators.
bool white(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// C0 controls, DEL and the C1 range 0x80 to 0x9F.
bool control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool any_control(std::string_view text)
{
    const auto cps = code_points(text);
    return std::any_of(cps.begin(), cps.end(), control);
}

std::string utf8(const std::vector<char32_t>& cps)
{
    std::string out;
    for (char32_t c : cps)
        qm::append_utf8(out, c);
    return out;
}

// A blank is only pending once something has been kept, and it is written only before the next
// kept code point, so leading and trailing white disappear and inner runs become one space: "  a
// \t b " gives "a b".
std::string collapse(std::string_view text)
{
    std::vector<char32_t> out;
    bool pending_blank = false;
    for (char32_t c : code_points(text)) {
        if (white(c)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank)
            out.push_back(U' ');
        pending_blank = false;
        out.push_back(c);
    }
    return utf8(out);
}

// Unlike collapse, inner white is kept as it is; only the two ends are cut.
std::string trim(std::string_view text)
{
    auto cps = code_points(text);
    while (!cps.empty() && white(cps.back()))
        cps.pop_back();
    std::size_t first = 0;
    while (first < cps.size() && white(cps[first]))
        ++first;
    return utf8({cps.begin() + static_cast<std::ptrdiff_t>(first), cps.end()});
}

// A non-empty word with no white and no '"' stays bare; anything else, the empty word included, is
// wrapped in quotes with a backslash before each '"', e.g. a"b becomes "a\"b".
std::string quote(std::string_view word)
{
    const auto cps = code_points(word);
    if (!word.empty() && std::none_of(cps.begin(), cps.end(), [](char32_t c) { return white(c) || c == U'"'; }))
        return std::string(word);
    std::string out = "\"";
    for (char c : word) {
        if (c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// ASCII only: a letter or '_' first, then letters, digits or '_', at most 100 code points.
bool setting_name(std::string_view name)
{
    if (name.empty() || code_points(name).size() > 100)
        return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0]))
        return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The order of the checks decides the error: a draft with both a bad name and a bad command
// reports bad_name. Too many args and an overlong command line count as bad_command as well.
std::expected<programs::Draft, std::string> check(programs::Draft draft)
{
    draft.name = collapse(draft.name);
    if (draft.name.empty() || code_points(draft.name).size() > 40 || any_control(draft.name))
        return std::unexpected("bad_name");
    draft.command = trim(draft.command);
    if (draft.command.empty() || any_control(draft.command))
        return std::unexpected("bad_command");
    if (draft.args.size() > 50)
        return std::unexpected("bad_command");
    for (const auto& arg : draft.args)
        if (any_control(arg))
            return std::unexpected("bad_command");
    // The length limit applies to the quoted line, e.g. command "a b" with arg x gives "a b" x,
    // seven code points.
    std::string line = quote(draft.command);
    for (const auto& arg : draft.args)
        line += " " + quote(arg);
    if (code_points(line).size() > 2000)
        return std::unexpected("bad_command");
    if (draft.env.size() > 30)
        return std::unexpected("bad_settings");
    for (const auto& [name, value] : draft.env)
        if (!setting_name(name) || any_control(value) || code_points(value).size() > 4000)
            return std::unexpected("bad_settings");
    return draft;
}

}  // namespace reference

// Both checks must agree on success and on which error, the accepted draft must equal the
// reference's, and checking it again must leave it unchanged.
void check_draft_twice(const programs::Draft& draft)
{
    auto checked = programs::check_draft(draft);
    auto expected = reference::check(draft);
    QM_FUZZ_CHECK(checked.has_value() == expected.has_value());
    if (!checked) {
        QM_FUZZ_CHECK(to_string(checked.error()) == expected.error());
        return;
    }
    QM_FUZZ_CHECK(same_draft(*checked, *expected));
    auto twice = programs::check_draft(*checked);
    QM_FUZZ_CHECK(twice.has_value() && same_draft(*twice, *checked));
    QM_FUZZ_CHECK(checked->args.size() <= programs::max_args && checked->env.size() <= programs::max_settings);
}

// The text goes through the real file path; an unreadable file must yield no programs, otherwise
// saving what loaded and loading it again must give the same saved JSON.
void read_list_file(std::string_view text)
{
    const auto& folder = qm::fuzz::scratch_folder();
    qm::fuzz::write_input_file(folder / programs::programs_file_name, text);
    const programs::LoadedList loaded = programs::load_program_list(folder);
    if (loaded.unreadable) {
        QM_FUZZ_CHECK(loaded.programs.empty());
        return;
    }
    for (const auto& program : loaded.programs)
        check_program(program);
    QM_FUZZ_CHECK(programs::save_programs(folder, loaded.programs).has_value());
    const programs::LoadedList again = programs::load_program_list(folder);
    QM_FUZZ_CHECK(!again.unreadable);
    QM_FUZZ_CHECK(programs::saved_json(again.programs) == programs::saved_json(loaded.programs));
}

// Each entry read must carry the source label given here and already pass check_draft unchanged,
// and its shown JSON lists only setting names.
void read_import(std::string_view text)
{
    const auto file = qm::fuzz::scratch_folder() / "import.json";
    qm::fuzz::write_input_file(file, text);
    for (const auto& found : programs::read_import_file(file, "Claude")) {
        QM_FUZZ_CHECK(found.from == "Claude");
        auto checked = programs::check_draft(found.draft);
        QM_FUZZ_CHECK(checked.has_value() && same_draft(*checked, found.draft));
        const Json shown = programs::found_program_json(found);
        QM_FUZZ_CHECK(shown.at("env") == programs::setting_names(found.draft.env));
    }
}

}  // namespace

// Mode is the first byte modulo 5: 0 list file, 1 import file, 2 program record, 3 draft,
// otherwise tool entry; e.g. byte 7 picks the program record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qm::fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();
    const std::string_view text = input.rest();
    switch (mode % 5) {
    case 0: read_list_file(text); return 0;
    case 1: read_import(text); return 0;
    default: break;
    }

    // Modes 0 and 1 take the raw text through files; the other modes need a JSON value first and
    // end quietly when the text is not JSON.
    qm::json::ReadOptions options;
    options.duplicates = qm::json::Duplicates::keep_last;
    auto value = qm::json::read_json(text, options);
    if (!value)
        return 0;
    switch (mode % 5) {
    case 2:
        if (auto program = programs::parse_program(*value))
            check_program(*program);
        break;
    case 3:
        // The formatted command line is not compared with anything; it is only run on every
        // accepted draft.
        if (auto draft = programs::parse_draft(*value)) {
            check_draft_twice(*draft);
            (void)programs::format_command_line(draft->command, draft->args);
        }
        break;
    default:
        // Whatever read_tool_entry accepts must be an object with a string "name".
        if (auto entry = programs::read_tool_entry(*value))
            QM_FUZZ_CHECK(entry->is_object() && entry->at("name").is_string());
        // Every member under "mcpServers" is read as an import entry labelled "Cursor"; the result
        // is dropped, so only the reading itself is exercised.
        if (value->is_object() && value->contains("mcpServers") && (*value)["mcpServers"].is_object())
            for (const auto& [key, entry] : (*value)["mcpServers"].items())
                (void)programs::read_import_entry("Cursor", key, entry);
        break;
    }
    return 0;
}
