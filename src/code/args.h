#pragma once
// Reading a tool's arguments from the call's "args" object. Every failure is
// "coding_command_failed" / "bad_args". Pure functions; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "code/errors.h"
#include "core/json.h"

namespace qm::code {

// A string; absent, null or another type: bad_args. The empty text is valid.
[[nodiscard]] CodeResult<std::string> required_text_arg(const Json& args, std::string_view name);
// A string, or none when absent or null; another type: bad_args.
[[nodiscard]] CodeResult<std::optional<std::string>> optional_text_arg(const Json& args, std::string_view name);
// A whole number that is not negative (2.0 counts as 2; a float beyond the range saturates);
// absent or null gives the default.
[[nodiscard]] CodeResult<std::uint64_t> number_arg(const Json& args, std::string_view name, std::uint64_t fallback);
// A boolean; absent or null gives false.
[[nodiscard]] CodeResult<bool> flag_arg(const Json& args, std::string_view name);

}  // namespace qm::code
