#pragma once
// Semantic versions (semver 2.0.0): parsing and precedence. Pure functions; any thread.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm::config {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;  // dot-separated pre-release identifiers, empty when none
    std::string build;  // dot-separated build metadata, empty when none

    bool operator==(const SemanticVersion&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: no leading zeros in numbers or numeric
// pre-release identifiers, no empty identifiers, numbers that fit 64 bits, nothing around it.
// The error names what is wrong.
[[nodiscard]] std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Precedence: numbers first, then a version with a pre-release before one without, pre-release
// identifiers compared one by one (numeric ones as numbers and before alphanumeric ones, shorter
// lists first when equal so far). Build metadata is ignored.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

std::string to_string(const SemanticVersion& v);

}  // namespace qm::config
