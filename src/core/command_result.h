#pragma once
// What a command body answers: a JSON value that resolves the page's call, or a failure text
// (a short snake_case code or a platform failure's text) that rejects it as a JSON string.
#include <expected>
#include <string>

#include "core/json.h"

namespace qm {

using CommandResult = std::expected<Json, std::string>;

inline CommandResult command_failure(std::string text)
{
    return std::unexpected(std::move(text));
}

}  // namespace qm
