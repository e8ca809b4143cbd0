// The local programs' records as they come from outside: the program list file, a page's draft,
// another application's import file and a program's tool listing. The first byte picks which.
// A record read must be written and read back the same; a checked draft must pass its check
// again unchanged; an imported entry must already be a checked draft; a view never carries a
// setting's value.
#include "fuzz_support.h"

#include "lib/strict_json.h"
#include "programs/drafts.h"
#include "programs/imports.h"
#include "programs/records.h"
#include "programs/tools.h"

namespace {

namespace programs = qm::programs;
using qm::json::Json;

bool same_draft(const programs::Draft& a, const programs::Draft& b)
{
    return a.name == b.name && a.command == b.command && a.args == b.args && a.env == b.env;
}

void check_view(const programs::Program& program)
{
    const Json view = programs::make_program_view(program);
    QM_FUZZ_CHECK(view.at("env") == programs::setting_names(program.env));
    for (const Json& name : view.at("env"))
        QM_FUZZ_CHECK(name.is_string() && program.env.contains(name.get<std::string>()));
}

void check_program(const programs::Program& program)
{
    const Json stored = programs::program_json(program);
    auto again = programs::parse_program(*qm::json::read_json(qm::json::write_compact(stored)));
    QM_FUZZ_CHECK(again.has_value());
    QM_FUZZ_CHECK(programs::program_json(*again) == stored);
    check_view(program);
}

void check_draft_twice(const programs::Draft& draft)
{
    auto checked = programs::check_draft(draft);
    if (!checked) {
        const std::string& code = checked.error();
        QM_FUZZ_CHECK(code == "bad_name" || code == "bad_command" || code == "bad_settings");
        return;
    }
    auto twice = programs::check_draft(*checked);
    QM_FUZZ_CHECK(twice.has_value() && same_draft(*twice, *checked));
    QM_FUZZ_CHECK(checked->args.size() <= programs::max_args && checked->env.size() <= programs::max_settings);
}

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qm::fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();
    const std::string_view text = input.rest();
    switch (mode % 5) {
    case 0:
        read_list_file(text);
        return 0;
    case 1:
        read_import(text);
        return 0;
    default:
        break;
    }

    auto value = qm::json::read_json(text, {.duplicates = qm::json::Duplicates::keep_last});
    if (!value)
        return 0;
    switch (mode % 5) {
    case 2:
        if (auto program = programs::parse_program(*value))
            check_program(*program);
        break;
    case 3:
        if (auto draft = programs::parse_draft(*value)) {
            check_draft_twice(*draft);
            (void)programs::format_command_line(draft->command, draft->args);
        }
        break;
    default:
        if (auto entry = programs::read_tool_entry(*value))
            QM_FUZZ_CHECK(entry->is_object() && entry->at("name").is_string());
        if (value->is_object() && value->contains("mcpServers") && (*value)["mcpServers"].is_object())
            for (const auto& [key, entry] : (*value)["mcpServers"].items())
                (void)programs::read_import_entry("Cursor", key, entry);
        break;
    }
    return 0;
}
