/*
 * Reads a browser Act from JSON in object form or array form, with kind_table as the single
 * description of each kind's name and its ordered fields. read_act picks the form by JSON type;
 * both forms find the kind through read_kind, then hand each field value to read_field, which
 * checks the JSON type without converting and stores the value into the Act member chosen by the
 * field's name and type. The array form takes values by position in table order, the object form
 * by name in any order, and both stop at the first fault with a one-line text.
 */
#include "browser/act.h"

#include <array>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/strict_json.h"

namespace qm::browser {

namespace {

enum class FieldType { text, u32, u64, boolean };

struct Field {
    std::string_view name;
    FieldType type;
};

struct KindRow {
    ActKind kind;
    std::string_view name;
    std::vector<Field> fields;
};

// Row order gives the positions of array-form values and the order of names in fault texts;
// act_kind_name searches the same rows.
const std::array<KindRow, 8>& kind_table()
{
    // The table is a function-local static, built once on the first call.
    static const std::array<KindRow, 8> table{{
        {ActKind::go, "go", {{"url", FieldType::text}}},
        {ActKind::click, "click", {{"i", FieldType::u32}}},
        {ActKind::type, "type", {{"i", FieldType::u32}, {"text", FieldType::text}, {"enter", FieldType::boolean}}},
        {ActKind::select, "select", {{"i", FieldType::u32}, {"option", FieldType::text}}},
        {ActKind::scroll, "scroll", {{"down", FieldType::boolean}}},
        {ActKind::back, "back", {}},
        {ActKind::key, "key", {{"key", FieldType::text}}},
        {ActKind::wait, "wait", {{"ms", FieldType::u64}}},
    }};
    return table;
}

std::string_view expected_name(FieldType type)
{
    switch (type) {
    case FieldType::text: return "a string";
    case FieldType::u32: return "u32";
    case FieldType::u64: return "u64";
    case FieldType::boolean: return "a boolean";
    }
    // Reached only for a value outside the four enumerators.
    return "a value";
}

// The value as a fault description shows it: its JSON type, with the value itself for numbers,
// booleans and strings.
std::string describe_found(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + json::write_compact(value);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + json::write_compact(value) + "`";
    case Json::value_t::number_float: return "floating point `" + json::write_compact(value) + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

std::string wrong_type(const Json& found, std::string_view expected)
{
    // For example true where a u32 is wanted gives "invalid type: boolean `true`, expected u32".
    return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

// The names in backquotes, joined with ", ".
template <class Range, class Name> std::string quoted_names(const Range& range, Name name_of)
{
    std::string text;
    for (const auto& entry : range) {
        if (!text.empty())
            text += ", ";
        text += "`";
        text += name_of(entry);
        text += "`";
    }
    return text;
}

std::string kind_names_text()
{
    return quoted_names(kind_table(), [](const KindRow& row) { return row.name; });
}

std::string field_names_text(const KindRow& row)
{
    if (row.fields.empty())
        return "no fields";
    return quoted_names(row.fields, [](const Field& field) { return field.name; });
}

// Reads one field's value into the act.
std::optional<std::string> read_field(const Field& field, const Json& value, Act& act)
{
    // Returns the fault text, or nullopt once the value is stored.
    switch (field.type) {
    case FieldType::text:
        if (!value.is_string())
            return wrong_type(value, expected_name(field.type));
        (field.name == "url"          ? act.url
             : field.name == "text"   ? act.text
             : field.name == "option" ? act.option
                                      : act.key) = value.get<std::string>();
        return std::nullopt;
    case FieldType::boolean:
        if (!value.is_boolean())
            return wrong_type(value, expected_name(field.type));
        (field.name == "enter" ? act.enter : act.down) = value.get<bool>();
        return std::nullopt;
    case FieldType::u32:
    case FieldType::u64: {
        const std::uint64_t max = field.type == FieldType::u32 ? std::numeric_limits<std::uint32_t>::max()
                                                               : std::numeric_limits<std::uint64_t>::max();
        // A negative integer is an "invalid value" rather than an "invalid type": -1 for "i" gives
        // "invalid value: integer `-1`, expected u32".
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
            return "invalid value: integer `" + json::write_compact(value) + "`, expected "
                + std::string(expected_name(field.type));
        // Floating point numbers such as 4.0, strings and booleans are all refused here.
        if (!value.is_number_unsigned())
            return wrong_type(value, expected_name(field.type));
        const std::uint64_t n = value.get<std::uint64_t>();
        // For "i", 4294967296 is one above the u32 maximum 4294967295 and is refused.
        if (n > max)
            return "invalid value: integer `" + std::to_string(n) + "`, expected "
                + std::string(expected_name(field.type));
        // Every u32 field is stored in act.i and every u64 field in act.ms.
        if (field.type == FieldType::u32)
            act.i = static_cast<std::uint32_t>(n);
        else
            act.ms = n;
        return std::nullopt;
    }
    }
    return std::nullopt;
}

std::expected<const KindRow*, std::string> read_kind(const Json& value)
{
    if (!value.is_string())
        return std::unexpected(wrong_type(value, "a kind name"));
    const std::string name = value.get<std::string>();
    for (const KindRow& row : kind_table()) {
        // The match is exact and case-sensitive: "Click" is unknown.
        if (row.name == name)
            return &row;
    }
    // For example "unknown variant `Click`, expected one of `go`, `click`, `type`, `select`,
    // `scroll`, `back`, `key`, `wait`".
    return std::unexpected("unknown variant `" + name + "`, expected one of " + kind_names_text());
}

std::expected<Act, std::string> read_object_form(const Json& value)
{
    auto kind_member = value.find("kind");
    if (kind_member == value.end())
        return std::unexpected(std::string("missing field `kind`"));
    auto row = read_kind(*kind_member);
    if (!row)
        return std::unexpected(std::move(row.error()));
    Act act;
    act.kind = (*row)->kind;
    // For "back" the other members are not examined at all.
    if (act.kind == ActKind::back)
        return act;
    // Seen flags follow table indexes; missing fields are reported only after every member was
    // read, so an unknown field or a bad value is reported before a missing one, e.g. {"kind":
    // "type", "i": 4} gives "missing field `text`".
    std::vector<bool> seen((*row)->fields.size(), false);
    for (const auto& [name, member] : value.items()) {
        if (name == "kind")
            continue;
        std::size_t index = 0;
        while (index < (*row)->fields.size() && (*row)->fields[index].name != name)
            ++index;
        if (index == (*row)->fields.size())
            return std::unexpected("unknown field `" + name + "`, expected " + field_names_text(**row));
        if (auto fault = read_field((*row)->fields[index], member, act))
            return std::unexpected(std::move(*fault));
        seen[index] = true;
    }
    for (std::size_t index = 0; index < seen.size(); ++index) {
        if (!seen[index])
            return std::unexpected("missing field `" + std::string((*row)->fields[index].name) + "`");
    }
    return act;
}

std::expected<Act, std::string> read_array_form(const Json& value)
{
    // An empty array gets the same text as an object without "kind".
    if (value.empty())
        return std::unexpected(std::string("missing field `kind`"));
    auto row = read_kind(value[0]);
    if (!row)
        return std::unexpected(std::move(row.error()));
    const std::vector<Field>& fields = (*row)->fields;
    // Counts the elements after the kind.
    const std::size_t given = value.size() - 1;
    Act act;
    act.kind = (*row)->kind;
    for (std::size_t index = 0; index < fields.size(); ++index) {
        // Too few elements are found only when that index is reached, so a bad earlier value is
        // reported first: ["type", 4] gives "invalid length 1, expected 3 field elements after the
        // kind".
        if (index >= given) {
            return std::unexpected("invalid length " + std::to_string(given) + ", expected "
                                   + std::to_string(fields.size()) + " field elements after the kind");
        }
        if (auto fault = read_field(fields[index], value[index + 1], act))
            return std::unexpected(std::move(*fault));
    }
    // Extra elements are reported after all expected ones were read: ["back", 1] gives "invalid
    // length 1, expected 0 elements after the kind".
    if (given > fields.size()) {
        return std::unexpected("invalid length " + std::to_string(given) + ", expected " + std::to_string(fields.size())
                               + " elements after the kind");
    }
    return act;
}

}  // namespace

std::string_view act_kind_name(ActKind kind)
{
    for (const KindRow& row : kind_table()) {
        if (row.kind == kind)
            return row.name;
    }
    // Reached only for a kind value outside the table.
    return "back";
}

std::expected<Act, std::string> read_act(const Json& value)
{
    if (value.is_object())
        return read_object_form(value);
    if (value.is_array())
        return read_array_form(value);
    // A bare string or number is refused, e.g. "invalid type: null, expected an Act".
    return std::unexpected(wrong_type(value, "an Act"));
}

}  // namespace qm::browser
