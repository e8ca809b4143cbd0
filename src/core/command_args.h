#pragma once
// Reading a command's page arguments by key. Pure functions over the call's arguments; safe on
// any thread (task commands read their arguments on a worker).
//
// Every failure is the complete rejection text the page receives:
//   "invalid args `<key>` for command `<command>`: <why>"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"

namespace qm {

using Bytes = std::vector<std::uint8_t>;

// What a page sent as the arguments of one call: normally a JSON value (an object), or raw bytes
// when the call used a binary payload.
using CallArguments = std::variant<Json, Bytes>;

// The arguments of one call together with its command's name, which every failure text names.
struct ArgSource {
    std::string_view command;
    const CallArguments& arguments;
};

template <class T> using ArgResult = std::expected<T, std::string>;

// The kinds of page argument a command may take.
enum class ArgKind { text, optional_text, flag, number, byte_list, value, record };

const char* to_string(ArgKind kind);

// A text: a JSON string.
ArgResult<std::string> read_text(const ArgSource& source, std::string_view key);
// An optional text: a JSON string, null or a missing key (both absent).
ArgResult<std::optional<std::string>> read_optional_text(const ArgSource& source, std::string_view key);
// A flag: true or false.
ArgResult<bool> read_flag(const ArgSource& source, std::string_view key);
// A number: any JSON number, taken as a double.
ArgResult<double> read_number(const ArgSource& source, std::string_view key);
// A byte list: an array of integers from 0 to 255.
ArgResult<Bytes> read_byte_list(const ArgSource& source, std::string_view key);
// Any JSON value, null included (a missing key is still a failure).
ArgResult<Json> read_value(const ArgSource& source, std::string_view key);

// A record: the member handed to `parse`, which answers the record or a description of why the
// JSON does not fit (the description goes into the rejection text).
template <class T, class Parse> ArgResult<T> read_record(const ArgSource& source, std::string_view key, Parse&& parse);

// A list of texts: an array of strings (a record kind of its own, used by program imports).
ArgResult<std::vector<std::string>> read_text_list(const ArgSource& source, std::string_view key);

// The parts the readers share, exposed for read_record.
namespace args_detail {
// The member, or the complete rejection text (bytes payload, missing key).
std::expected<const Json*, std::string> member(const ArgSource& source, std::string_view key);
std::string invalid(const ArgSource& source, std::string_view key, std::string_view why);
}  // namespace args_detail

// How a value of the wrong type is named: page arguments use JSON's own names ("array",
// "object", "floating point number"); the readers of stored records use a data model's
// ("sequence", "map", "floating point"). Both wordings reach pages, so both stay as they are.
enum class TypeWords { json, data_model };

// The JSON reader's description of a value of the wrong type, such as
// "invalid type: string, expected a number".
std::string describe_mismatch(const Json& found, std::string_view expected, TypeWords words = TypeWords::json);

template <class T, class Parse> ArgResult<T> read_record(const ArgSource& source, std::string_view key, Parse&& parse)
{
    auto found = args_detail::member(source, key);
    if (!found)
        return std::unexpected(std::move(found.error()));
    std::expected<T, std::string> record = parse(**found);
    if (!record)
        return std::unexpected(args_detail::invalid(source, key, record.error()));
    return std::move(*record);
}

}  // namespace qm
