#include "programs/records.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <span>
#include <system_error>

#include "core/command_args.h"
#include "core/strict_json.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "programs/link.h"

namespace qm::programs {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;

std::string mismatch(const Json& found, std::string_view expected)
{
    return describe_mismatch(found, expected, TypeWords::data_model);
}

std::expected<std::string, std::string> read_string(const Json& v, std::string_view field)
{
    if (!v.is_string())
        return Failure(mismatch(v, "a string") + " for " + std::string(field));
    return v.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> read_string_list(const Json& v, std::string_view field)
{
    if (!v.is_array())
        return Failure(mismatch(v, "a sequence") + " for " + std::string(field));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& item : v) {
        auto text = read_string(item, field);
        if (!text)
            return Failure(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

// A map of texts; a name given twice keeps its last value.
std::expected<Settings, std::string> read_settings(const Json& v, std::string_view field)
{
    if (!v.is_object())
        return Failure(mismatch(v, "a map") + " for " + std::string(field));
    Settings out;
    for (const auto& [name, value] : v.items()) {
        auto text = read_string(value, field);
        if (!text)
            return Failure(text.error());
        out[name] = std::move(*text);
    }
    return out;
}

std::expected<std::optional<std::vector<Json>>, std::string> read_tools(const Json& v)
{
    if (v.is_null())
        return std::optional<std::vector<Json>>();
    if (!v.is_array())
        return Failure(mismatch(v, "a sequence") + " for tools");
    return std::optional<std::vector<Json>>(std::vector<Json>(v.begin(), v.end()));
}

std::expected<std::optional<std::string>, std::string> read_error(const Json& v)
{
    if (v.is_null())
        return std::optional<std::string>();
    auto text = read_string(v, "error");
    if (!text)
        return Failure(text.error());
    return std::optional<std::string>(std::move(*text));
}

// Moves a read value into its field, or passes the reading's complaint on.
template <class T, class R> std::expected<void, std::string> assign(T& field, R read)
{
    if (!read)
        return Failure(read.error());
    field = std::move(*read);
    return {};
}

// Reads a record given as an object by key (unknown keys skipped, a known key given twice
// refused) or as an array of its field values in field order. The first `required` fields must
// be present; `set_field(i, value)` reads field i. `struct_name` names the record in complaints.
template <class SetField>
std::expected<void, std::string> read_record(const Json& value, std::span<const std::string_view> fields,
                                             std::size_t required, std::string_view struct_name, SetField set_field)
{
    if (value.is_array()) {
        if (value.size() < required || value.size() > fields.size())
            return Failure("invalid length " + std::to_string(value.size()) + ", expected " + std::string(struct_name)
                           + " with " + std::to_string(fields.size())
                           + (fields.size() == 1 ? " element" : " elements"));
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto r = set_field(i, value[i]); !r)
                return r;
        }
        return {};
    }
    if (!value.is_object())
        return Failure(mismatch(value, struct_name));
    std::vector<bool> seen(fields.size());
    for (const auto& [key, member] : value.items()) {
        const auto known = std::ranges::find(fields, key);
        if (known == fields.end())
            continue;
        const auto i = static_cast<std::size_t>(known - fields.begin());
        if (seen[i])
            return Failure("duplicate field `" + key + "`");
        seen[i] = true;
        if (auto r = set_field(i, member); !r)
            return r;
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (!seen[i])
            return Failure("missing field `" + std::string(fields[i]) + "`");
    }
    return {};
}

constexpr std::string_view program_fields[] = {"id", "name", "command", "args", "env", "tools", "error"};
constexpr std::string_view draft_fields[] = {"name", "command", "args", "env"};
constexpr std::string_view saved_fields[] = {"programs"};

}  // namespace

std::expected<Program, std::string> parse_program(const Json& value)
{
    Program p;
    auto read = read_record(value, program_fields, 3, "struct Program", [&p](std::size_t i, const Json& v) {
        switch (i) {
        case 0: return assign(p.id, read_string(v, "id"));
        case 1: return assign(p.name, read_string(v, "name"));
        case 2: return assign(p.command, read_string(v, "command"));
        case 3: return assign(p.args, read_string_list(v, "args"));
        case 4: return assign(p.env, read_settings(v, "env"));
        case 5: return assign(p.tools, read_tools(v));
        default: return assign(p.error, read_error(v));
        }
    });
    if (!read)
        return Failure(read.error());
    return p;
}

std::expected<std::vector<Program>, std::string> parse_saved(const Json& value)
{
    const Json* list = nullptr;
    auto read = read_record(value, saved_fields, 0, "struct Saved", [&list](std::size_t, const Json& v) {
        list = &v;
        return std::expected<void, std::string>();
    });
    if (!read)
        return Failure(read.error());
    std::vector<Program> programs;
    if (!list)
        return programs;
    if (!list->is_array())
        return Failure(mismatch(*list, "a sequence") + " for programs");
    for (const Json& item : *list) {
        auto p = parse_program(item);
        if (!p)
            return Failure(p.error());
        programs.push_back(std::move(*p));
    }
    return programs;
}

std::expected<Draft, std::string> parse_draft(const Json& value)
{
    Draft d;
    auto read = read_record(value, draft_fields, 2, "struct Draft", [&d](std::size_t i, const Json& v) {
        switch (i) {
        case 0: return assign(d.name, read_string(v, "name"));
        case 1: return assign(d.command, read_string(v, "command"));
        case 2: return assign(d.args, read_string_list(v, "args"));
        default: return assign(d.env, read_settings(v, "env"));
        }
    });
    if (!read)
        return Failure(read.error());
    return d;
}

Json setting_names(const Settings& env)
{
    Json names = Json::array();
    for (const auto& [name, value] : env)
        names.push_back(name);
    return names;
}

namespace {

// The record's fields in order, `env` as given: the values in the stored form, the names alone
// in what pages see.
Json record_json(const Program& p, Json env)
{
    Json out = Json::object();
    out["id"] = p.id;
    out["name"] = p.name;
    out["command"] = p.command;
    out["args"] = p.args;
    out["env"] = std::move(env);
    out["tools"] = p.tools ? Json(*p.tools) : Json(nullptr);
    out["error"] = p.error ? Json(*p.error) : Json(nullptr);
    return out;
}

}  // namespace

Json program_json(const Program& p)
{
    return record_json(p, p.env);
}

Json saved_json(const std::vector<Program>& programs)
{
    Json list = Json::array();
    for (const Program& p : programs)
        list.push_back(program_json(p));
    Json out = Json::object();
    out["programs"] = std::move(list);
    return out;
}

Json make_program_view(const Program& p)
{
    return record_json(p, setting_names(p.env));
}

Json found_program_json(const FoundProgram& found)
{
    Json out = Json::object();
    out["from"] = found.from;
    out["name"] = found.draft.name;
    out["command"] = found.draft.command;
    out["args"] = found.draft.args;
    out["env"] = setting_names(found.draft.env);
    return out;
}

std::expected<ProgramDirs, std::string> resolve_program_dirs()
{
    auto data = platform::resolve_app_data_dir();
    if (!data)
        return Failure(data.error());
    auto home = platform::home_dir();
    if (!home)
        return Failure(home.error());
    return ProgramDirs{std::move(*data), std::move(*home)};
}

// A known field given twice refuses its record (and so the list), while names repeated elsewhere
// (a setting named twice in "env", unknown keys, recorded tool lists) keep their last value.
// Depths: 1 the list object, 3 a record given as an object.
//
// A recorded tool entry sits one level deeper in the file (list, "programs", record, "tools")
// than in the program's reply (reply, "result", "tools"), so the cap leaves room above the
// nesting a program's line may have: a list written with the deepest tool a program can send
// must read back, or every stored program would vanish from the list.
static json::ReadOptions program_list_read_options()
{
    json::ReadOptions options;
    options.max_depth = max_program_json_depth + 4;
    options.duplicates = json::Duplicates::ask;
    options.refuse_repeated = [](std::size_t depth, std::string_view name) {
        if (depth == 1)
            return name == "programs";
        return depth == 3 && std::ranges::find(program_fields, name) != std::end(program_fields);
    };
    return options;
}

LoadedList load_program_list(const fs::path& folder)
{
    const fs::path file = folder / programs_file_name;
    auto text = platform::read_regular_file(file);
    if (!text) {
        std::error_code ec;
        return {{}, fs::exists(file, ec)};
    }
    auto value = json::read_json(*text, program_list_read_options());
    if (!value)
        return {{}, true};
    auto programs = parse_saved(*value);
    if (!programs)
        return {{}, true};
    return {std::move(*programs), false};
}

std::vector<Program> load_programs(const fs::path& folder)
{
    return load_program_list(folder).programs;
}

std::expected<void, std::string> save_programs(const fs::path& folder, const std::vector<Program>& programs)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return Failure("create folder: " + ec.message());
    // The list holds the programs' settings: the folder is the user's alone.
    fs::permissions(folder, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    return platform::write_file_replacing(folder / programs_file_name, json::write_pretty(saved_json(programs)), 0600);
}

std::optional<fs::path> keep_unreadable_copy(const fs::path& folder)
{
    const fs::path file = folder / programs_file_name;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int n = 0; n < 100; ++n) {
        fs::path copy = file;
        copy += ".unreadable-" + std::to_string(seconds) + (n ? "-" + std::to_string(n) : "");
        std::error_code ec;
        if (fs::exists(copy, ec))
            continue;
        if (!fs::copy_file(file, copy, fs::copy_options::none, ec))
            return std::nullopt;
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        return copy;
    }
    return std::nullopt;
}

}  // namespace qm::programs
