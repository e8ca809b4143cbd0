#include "screen/wire.h"

#include <array>
#include <bitset>

#include "core/strict_json.h"

namespace qm::screen {

namespace {

enum class FieldType { number, byte, text, flag };

struct FieldSpec {
    std::string_view name;
    FieldType type;
};

struct VariantSpec {
    std::string_view tag;
    std::vector<FieldSpec> fields;  // in declared order
};

// The seven variants in declared order; their index is the Wire alternative's index.
const std::array<VariantSpec, 7>& variants()
{
    static const std::array<VariantSpec, 7> specs = {{
        {"move", {{"x", FieldType::number}, {"y", FieldType::number}}},
        {"down", {{"b", FieldType::byte}}},
        {"up", {{"b", FieldType::byte}}},
        {"click", {{"x", FieldType::number}, {"y", FieldType::number}, {"b", FieldType::byte}, {"n", FieldType::byte}}},
        {"scroll", {{"dx", FieldType::number}, {"dy", FieldType::number}}},
        {"key", {{"key", FieldType::text}, {"down", FieldType::flag}}},
        {"text", {{"text", FieldType::text}}},
    }};
    return specs;
}

std::optional<std::size_t> variant_of(const Json& tag)
{
    if (!tag.is_string())
        return std::nullopt;
    const std::string& text = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < variants().size(); ++i) {
        if (variants()[i].tag == text)
            return i;
    }
    return std::nullopt;
}

bool fits(const Json& value, FieldType type)
{
    switch (type) {
    case FieldType::number: return value.is_number();
    case FieldType::byte:
        if (value.is_number_unsigned())
            return value.get<std::uint64_t>() <= 255;
        if (value.is_number_integer())
            return value.get<std::int64_t>() == 0;  // "-0"
        return false;
    case FieldType::text: return value.is_string();
    case FieldType::flag: return value.is_boolean();
    }
    return false;
}

double number(const Json& v)
{
    return v.get<double>();
}
std::uint8_t byte(const Json& v)
{
    return v.is_number_unsigned() ? static_cast<std::uint8_t>(v.get<std::uint64_t>()) : 0;
}

// Builds the variant from its field values, given in declared order (each already type-checked).
Wire build(std::size_t variant, const std::vector<const Json*>& f)
{
    switch (variant) {
    case 0: return wire::Move{number(*f[0]), number(*f[1])};
    case 1: return wire::Down{byte(*f[0])};
    case 2: return wire::Up{byte(*f[0])};
    case 3: return wire::Click{number(*f[0]), number(*f[1]), byte(*f[2]), byte(*f[3])};
    case 4: return wire::Scroll{number(*f[0]), number(*f[1])};
    case 5: return wire::Key{f[0]->get<std::string>(), f[1]->get<bool>()};
    default: return wire::Text{f[0]->get<std::string>()};
    }
}

std::optional<Wire> decode_object(const Json& object)
{
    const Json* tag = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == "t")
            tag = &it.value();  // a repeated "t" was refused by the reader already
    }
    if (!tag)
        return std::nullopt;
    auto variant = variant_of(*tag);
    if (!variant)
        return std::nullopt;
    const VariantSpec& spec = variants()[*variant];
    std::vector<const Json*> fields(spec.fields.size(), nullptr);
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == "t")
            continue;
        std::size_t index = spec.fields.size();
        for (std::size_t i = 0; i < spec.fields.size(); ++i) {
            if (spec.fields[i].name == it.key())
                index = i;
        }
        if (index == spec.fields.size() || fields[index] || !fits(it.value(), spec.fields[index].type))
            return std::nullopt;
        fields[index] = &it.value();
    }
    for (const Json* field : fields) {
        if (!field)
            return std::nullopt;
    }
    return build(*variant, fields);
}

std::optional<Wire> decode_array(const Json& array)
{
    if (array.empty())
        return std::nullopt;
    auto variant = variant_of(array[0]);
    if (!variant)
        return std::nullopt;
    const VariantSpec& spec = variants()[*variant];
    if (array.size() != spec.fields.size() + 1)
        return std::nullopt;
    std::vector<const Json*> fields;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        const Json& value = array[i + 1];
        if (!fits(value, spec.fields[i].type))
            return std::nullopt;
        fields.push_back(&value);
    }
    return build(*variant, fields);
}

}  // namespace

std::optional<Wire> decode_wire(std::string_view message)
{
    // A repeated name anywhere refuses the message: a second "t" or a second field at the top,
    // and below it every value is of a type no field accepts anyway.
    auto value = json::read_json(message, json::ReadOptions{16, json::Duplicates::refuse, nullptr});
    if (!value)
        return std::nullopt;
    if (value->is_object())
        return decode_object(*value);
    if (value->is_array())
        return decode_array(*value);
    return std::nullopt;
}

}  // namespace qm::screen
