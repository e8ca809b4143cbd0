/*
 * Reads a command's named arguments out of its IPC payload and words every misfit as one rejection
 * text. Each reader starts at args_detail::member, which refuses a bytes payload or a missing key,
 * and then checks the JSON type of the value it found. A type mismatch is worded by
 * describe_mismatch as "invalid type: X, expected Y" and wrapped by invalid with the key and the
 * command name. Only read_optional_text treats an absent key as no value.
 */
#include "core/command_args.h"

namespace qm {

namespace {

// The name of a value's type in each wording, side by side.
std::string_view type_name(const Json& value, TypeWords words)
{
    // Any wording other than json takes the second name, so an array reads "array" in json wording
    // and "sequence" otherwise.
    const bool json = words == TypeWords::json;
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return json ? "floating point number" : "floating point";
    case Json::value_t::array: return json ? "array" : "sequence";
    case Json::value_t::object: return json ? "object" : "map";
    case Json::value_t::binary: return json ? "byte string" : "value";
    // A discarded value falls through to "value" below, as does any type the switch does not list.
    case Json::value_t::discarded: break;
    }
    return "value";
}

// Reads the member and checks it with `fits`; on a mismatch the rejection names `expected`.
template <class T, class Fits, class Take>
ArgResult<T> read_kind(const ArgSource& source, std::string_view key, std::string_view expected, Fits fits, Take take)
{
    auto found = args_detail::member(source, key);
    if (!found)
        return std::unexpected(std::move(found.error()));
    const Json& value = **found;
    // For example, read_flag on the text "yes" under key k of command c gives "invalid args `k`
    // for command `c`: invalid type: string, expected a boolean".
    if (!fits(value))
        return std::unexpected(args_detail::invalid(source, key, describe_mismatch(value, expected)));
    return take(value);
}

}  // namespace

const char* to_string(ArgKind kind)
{
    switch (kind) {
    case ArgKind::text: return "text";
    case ArgKind::optional_text: return "optional text";
    case ArgKind::flag: return "flag";
    case ArgKind::number: return "number";
    case ArgKind::byte_list: return "byte list";
    case ArgKind::value: return "JSON value";
    case ArgKind::record: return "record";
    }
    // A kind outside the listed ones is named "argument".
    return "argument";
}

std::string describe_mismatch(const Json& found, std::string_view expected, TypeWords words)
{
    std::string text = "invalid type: ";
    text += type_name(found, words);
    text += ", expected ";
    text += expected;
    return text;
}

namespace args_detail {

std::string invalid(const ArgSource& source, std::string_view key, std::string_view why)
{
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += source.command;
    text += "`: ";
    text += why;
    return text;
}

std::expected<const Json*, std::string> member(const ArgSource& source, std::string_view key)
{
    // A bytes payload holds no keys, so every key read from it fails, and the message names both
    // the command and the key.
    if (std::holds_alternative<Bytes>(source.arguments)) {
        return std::unexpected(invalid(source, key,
                                       "command " + std::string(source.command) + " expected a value for key "
                                           + std::string(key) + " but the IPC call used a bytes payload"));
    }
    // Arguments that are not an object hold no member at all.
    const Json& object = std::get<Json>(source.arguments);
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end())
            return &*it;
    }
    return std::unexpected(
        invalid(source, key, "command " + std::string(source.command) + " missing required key " + std::string(key)));
}

}  // namespace args_detail

ArgResult<std::string> read_text(const ArgSource& source, std::string_view key)
{
    return read_kind<std::string>(
        source, key, "a string", [](const Json& v) { return v.is_string(); },
        [](const Json& v) { return v.get<std::string>(); });
}

ArgResult<std::optional<std::string>> read_optional_text(const ArgSource& source, std::string_view key)
{
    // Only a JSON payload that lacks the key, or is not an object, gives none here. A bytes
    // payload goes on to member and is refused there, and a key present as null also gives none.
    if (const Json* object = std::get_if<Json>(&source.arguments);
        object && (!object->is_object() || !object->contains(key)))
        return std::nullopt;
    return read_kind<std::optional<std::string>>(
        source, key, "a string or null", [](const Json& v) { return v.is_string() || v.is_null(); },
        [](const Json& v) -> std::optional<std::string> {
            if (v.is_null())
                return std::nullopt;
            return v.get<std::string>();
        });
}

ArgResult<bool> read_flag(const ArgSource& source, std::string_view key)
{
    return read_kind<bool>(
        source, key, "a boolean", [](const Json& v) { return v.is_boolean(); },
        [](const Json& v) { return v.get<bool>(); });
}

// Integers are converted to double, so values beyond 2^53 may lose exactness.
ArgResult<double> read_number(const ArgSource& source, std::string_view key)
{
    return read_kind<double>(
        source, key, "a number", [](const Json& v) { return v.is_number(); },
        [](const Json& v) { return v.get<double>(); });
}

ArgResult<Bytes> read_byte_list(const ArgSource& source, std::string_view key)
{
    auto found = args_detail::member(source, key);
    if (!found)
        return std::unexpected(std::move(found.error()));
    const Json& value = **found;
    if (!value.is_array())
        return std::unexpected(args_detail::invalid(source, key, describe_mismatch(value, "a list of bytes")));
    Bytes bytes;
    bytes.reserve(value.size());
    // The first item that is not a byte ends the read; the bytes gathered so far are dropped.
    for (const Json& item : value) {
        // Only a non-negative integer up to 255 becomes a byte. Any other integer (for example -1
        // or 256) gets the range message, and any other type (for example 1.5 or "a") gets the
        // type message.
        if (item.is_number_unsigned() && item.get<std::uint64_t>() <= 255) {
            bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
            continue;
        }
        if (item.is_number_integer()) {
            return std::unexpected(args_detail::invalid(
                source, key, "invalid value: integer `" + item.dump() + "`, expected an integer from 0 to 255"));
        }
        return std::unexpected(args_detail::invalid(source, key, describe_mismatch(item, "a byte from 0 to 255")));
    }
    return bytes;
}

ArgResult<Json> read_value(const ArgSource& source, std::string_view key)
{
    // Every value passes, null included, and is returned as it stands, so the empty expected text
    // never shows.
    return read_kind<Json>(
        source, key, "", [](const Json&) { return true; }, [](const Json& v) { return v; });
}

ArgResult<std::vector<std::string>> read_text_list(const ArgSource& source, std::string_view key)
{
    // The list check runs inside read_record. It rejects a non-array, or the first item that is
    // not a string, with the mismatch of that item.
    return read_record<std::vector<std::string>>(
        source, key, [](const Json& v) -> std::expected<std::vector<std::string>, std::string> {
            if (!v.is_array())
                return std::unexpected(describe_mismatch(v, "a list of strings"));
            std::vector<std::string> texts;
            texts.reserve(v.size());
            for (const Json& item : v) {
                if (!item.is_string())
                    return std::unexpected(describe_mismatch(item, "a string"));
                texts.push_back(item.get<std::string>());
            }
            return texts;
        });
}

}  // namespace qm
