#pragma once
// The one reader for JSON that comes from outside (pages, programs, files, servers), and the
// writers for the compact and pretty forms. Pure functions; safe on any thread.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qm::json {

enum class ReadError {
    syntax,  // not JSON, or trailing text after the value
    too_deep,  // arrays and objects nested beyond the cap
    duplicate_key,  // an object names one member twice (only when duplicates are refused)
    byte_order_mark,  // the text begins with U+FEFF
    invalid_utf8,  // the bytes are not UTF-8
};

struct ReadFailure {
    ReadError error;
    std::size_t offset;  // byte offset where reading stopped
    std::string message;  // a short English description, safe to log (holds no input text)
};

// What a repeated member name does: refuse the text, keep the last value, or ask `refuse_repeated`
// (for formats where only some names must not repeat).
enum class Duplicates { refuse, keep_last, ask };

struct ReadOptions {
    std::size_t max_depth = 128;
    Duplicates duplicates = Duplicates::refuse;
    // With Duplicates::ask: given the object's depth (1 for the outermost value) and the repeated
    // name, true refuses the text with duplicate_key; false keeps the last value.
    std::function<bool(std::size_t depth, std::string_view name)> refuse_repeated = nullptr;
};

// Reads exactly one JSON value (white space around it allowed). Lone surrogate escapes become
// U+FFFD; numbers keep their kind (unsigned, signed or floating) as written.
[[nodiscard]] std::expected<Json, ReadFailure> read_json(std::string_view text, ReadOptions options = {});

// JSON equality in which the order of object members does not matter (arrays stay ordered).
// Numbers are equal when their kind and value are: a whole number never equals one written with
// a fraction or an exponent, and whole numbers compare exactly whatever their sign.
bool json_equal_unordered(const Json& a, const Json& b);

// The compact form: no white space; only '"', '\\' and U+0000..U+001F escaped.
std::string write_compact(const Json& value);
// The pretty form: two spaces per level, ": " after names, no line end after the last brace.
std::string write_pretty(const Json& value);

const char* to_string(ReadError error);

}  // namespace qm::json
