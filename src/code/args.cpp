/*
 * Reads typed values from a call's args object. find_arg treats a non-object args, a missing
 * member and a JSON null all as absent, and each reader maps absence to its own default or to
 * bad_args.
 */
#include "code/args.h"

#include <cmath>
#include <limits>

namespace qm::code {

namespace {

const Json* find_arg(const Json& args, std::string_view name)
{
    if (!args.is_object())
        return nullptr;
    auto found = args.find(std::string(name));
    if (found == args.end() || found->is_null())
        return nullptr;
    return &*found;
}

}  // namespace

CodeResult<std::string> required_text_arg(const Json& args, std::string_view name)
{
    const Json* value = find_arg(args, name);
    if (!value || !value->is_string())
        return command_failed(ResultCode::bad_args);
    return value->get<std::string>();
}

CodeResult<std::optional<std::string>> optional_text_arg(const Json& args, std::string_view name)
{
    const Json* value = find_arg(args, name);
    if (!value)
        return std::optional<std::string>();
    if (!value->is_string())
        return command_failed(ResultCode::bad_args);
    return std::optional<std::string>(value->get<std::string>());
}

CodeResult<std::uint64_t> number_arg(const Json& args, std::string_view name, std::uint64_t fallback)
{
    const Json* value = find_arg(args, name);
    if (!value)
        return fallback;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    // A signed integer below zero is bad_args; zero and above convert unchanged.
    if (value->is_number_integer()) {
        if (value->get<std::int64_t>() < 0)
            return command_failed(ResultCode::bad_args);
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    // A float must be whole and not negative: 3.0 gives 3, while 2.5, -1.0 and NaN give bad_args.
    if (!value->is_number_float())
        return command_failed(ResultCode::bad_args);
    double d = value->get<double>();
    if (std::isnan(d) || d < 0 || std::floor(d) != d)
        return command_failed(ResultCode::bad_args);
    // Values at or beyond 2^64, such as 1e20 or infinity, give the uint64 maximum instead of
    // reaching an out-of-range cast.
    if (d >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

CodeResult<bool> flag_arg(const Json& args, std::string_view name)
{
    const Json* value = find_arg(args, name);
    if (!value)
        return false;
    if (!value->is_boolean())
        return command_failed(ResultCode::bad_args);
    return value->get<bool>();
}

}  // namespace qm::code
