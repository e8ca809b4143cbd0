#pragma once
// Drafts and their checks: the normalising check of a program before it is shown for consent or
// stored, the command line as the user sees it, and new program ids. Pure functions apart from
// make_program_id, which reads the system's random source. Safe on any thread.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "programs/records.h"
#include "programs/result_code.h"

namespace qm::programs {

inline constexpr std::size_t max_name_chars = 40;
inline constexpr std::size_t max_args = 50;
inline constexpr std::size_t max_command_line_chars = 2000;
inline constexpr std::size_t max_settings = 30;
inline constexpr std::size_t max_setting_name_chars = 100;
inline constexpr std::size_t max_setting_value_chars = 4000;

// The normalised draft (name's white space collapsed, command trimmed), or bad_name,
// bad_command or bad_settings, tested in that order.
[[nodiscard]] std::expected<Draft, ResultCode> check_draft(Draft draft);

bool has_no_control_chars(std::string_view text);
// Every setting name is 1..100 characters, [A-Za-z_][A-Za-z0-9_]*; every value has no control
// character and at most 4000 characters.
bool check_env(const Settings& env);

// The word as shown on a command line: as it is when not empty and free of white space and
// double quotes; otherwise in double quotes, with a backslash before each double quote.
std::string quote_word(std::string_view word);
// quote_word of the command and of each argument, joined by single blanks.
std::string format_command_line(std::string_view command, const std::vector<std::string>& args);

// "p" and six characters of [a-z0-9] that no program of the list has as its id.
std::string make_program_id(const std::vector<Program>& programs);

}  // namespace qm::programs
