#pragma once
// Brace expansion of the search tool's glob patterns: "*.{js,ts}" gives "*.js" and "*.ts",
// nested and repeated groups included. The expansion works through a list of candidates instead
// of recursing, and it is capped in the number of patterns, the nesting depth and the bytes it
// builds, so that an outside glob (2^40 alternatives, a thousand nested braces) fails quickly
// instead of exhausting memory or the stack. Pure functions; safe on any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::code {

inline constexpr std::size_t max_brace_patterns = 1024;
inline constexpr std::size_t max_brace_depth = 32;
inline constexpr std::size_t max_brace_work_bytes = 8 * 1024 * 1024;

// The candidate for one alternative of a brace group: `positions` are the byte offsets of the
// group's '{', of each ',' at its own depth and of its '}'; `window` picks the two neighbouring
// positions (window and window + 1) around the alternative. The candidate is the prefix, the
// alternative and the suffix; its own groups are expanded by `expand_braces`.
std::string expand_brace_alternative(std::string_view pattern, const std::vector<std::size_t>& positions,
                                     std::size_t window, std::string_view prefix, std::string_view suffix);

// Every pattern the braces of `pattern` stand for, in order; a pattern without a closed group
// stands for itself (a backslash does not protect a brace). nullopt when a cap is passed.
std::optional<std::vector<std::string>> expand_braces(std::string_view pattern);

}  // namespace qm::code
