// A coding call as the server signs it: the input is the payload's text, signed with a fixed test
// key so that the reading after the signature is reached, and checked at the moment its "exp"
// allows. A call that verifies reads as the payload's string members (anything else empty) and
// its "args" object (anything else {}), is refused when it comes again, and every argument reader
// answers a value of the member's own kind or bad_args, for every argument name the tools read.
#include "fuzz_support.h"
#include "signing_support.h"

#include <cmath>

#include "code/args.h"
#include "code/calls.h"
#include "code/state.h"
#include "core/strict_json.h"

namespace {

using qm::Json;
using qm::code::CodeError;
using qm::code::ResultCode;

constexpr std::string_view argument_names[] = {"all",  "command", "content", "count",   "depth", "from",
                                               "glob", "ms",      "newText", "oldText", "path",  "pattern"};

std::string member_text(const Json& object, const char* name)
{
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The payload as the signature check reads it: a repeated member keeps its last value.
std::expected<Json, qm::json::ReadFailure> read_payload(std::string_view payload)
{
    return qm::json::read_json(payload, {.duplicates = qm::json::Duplicates::keep_last});
}

// The moment the payload is read: just before its "exp", so that the claims can pass.
std::uint64_t reading_time(std::string_view payload)
{
    auto value = read_payload(payload);
    if (!value || !value->is_object())
        return 0;
    const auto exp = value->find("exp");
    if (exp == value->end() || !exp->is_number_unsigned() || exp->get<std::uint64_t>() == 0)
        return 0;
    return exp->get<std::uint64_t>() - 1;
}

template <class T> bool refused_as_bad_args(const qm::code::CodeResult<T>& result)
{
    return !result && result.error() == CodeError{ResultCode::coding_command_failed, ResultCode::bad_args};
}

void check_arguments(const Json& args)
{
    for (std::string_view name : argument_names) {
        const auto found = args.find(std::string(name));
        const bool absent = found == args.end() || found->is_null();

        auto text = qm::code::required_text_arg(args, name);
        QM_FUZZ_CHECK(text ? !absent && found->is_string() && *text == found->get<std::string>()
                           : refused_as_bad_args(text));
        auto optional = qm::code::optional_text_arg(args, name);
        QM_FUZZ_CHECK(optional ? absent == !optional->has_value() : refused_as_bad_args(optional));

        auto flag = qm::code::flag_arg(args, name);
        QM_FUZZ_CHECK(flag ? (absent ? !*flag : found->is_boolean() && *flag == found->get<bool>())
                           : refused_as_bad_args(flag));

        auto number = qm::code::number_arg(args, name, 7);
        if (!number) {
            QM_FUZZ_CHECK(refused_as_bad_args(number));
            QM_FUZZ_CHECK(!absent && !found->is_number_unsigned());
        } else if (absent) {
            QM_FUZZ_CHECK(*number == 7);
        } else if (found->is_number_unsigned()) {
            QM_FUZZ_CHECK(*number == found->get<std::uint64_t>());
        } else if (found->is_number_integer()) {
            // "-0" reads as a signed integer.
            QM_FUZZ_CHECK(found->get<std::int64_t>() == 0 && *number == 0);
        } else {
            QM_FUZZ_CHECK(found->is_number_float());
            const double value = found->get<double>();
            QM_FUZZ_CHECK(value >= 0 && std::floor(value) == value);
            if (value < 18446744073709551615.0)
                QM_FUZZ_CHECK(*number == static_cast<std::uint64_t>(value));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const std::string payload_text = qm::fuzz::url_safe(payload, false);
    const std::string signature = qm::fuzz::url_safe(qm::fuzz::sign(payload), false);
    const std::uint64_t now = reading_time(payload);

    qm::code::Code code;
    auto call = qm::code::read_signed_code_call(code, qm::fuzz::test_key().public_base64, payload_text, signature, now);
    if (!call) {
        QM_FUZZ_CHECK(call.error() != qm::VerifyFailure::bad_encoding);
        QM_FUZZ_CHECK(call.error() != qm::VerifyFailure::bad_signature);
        return 0;
    }
    auto value = read_payload(payload);
    QM_FUZZ_CHECK(value && value->is_object());
    QM_FUZZ_CHECK(call->id == member_text(*value, "id") && !call->id.empty());
    QM_FUZZ_CHECK(call->session == member_text(*value, "session"));
    QM_FUZZ_CHECK(call->folder == member_text(*value, "folder"));
    QM_FUZZ_CHECK(call->tool == member_text(*value, "tool"));
    const auto args = value->find("args");
    QM_FUZZ_CHECK(call->args.is_object());
    QM_FUZZ_CHECK(args != value->end() && args->is_object() ? call->args == *args : call->args.empty());

    // The id checks answer for any text; a call id that passes has its fixed form.
    if (qm::code::check_call_id(call->id))
        QM_FUZZ_CHECK(call->id.starts_with("cc_") && call->id.size() >= 11 && call->id.size() <= 43);
    if (qm::code::check_folder_id(call->folder))
        QM_FUZZ_CHECK(call->folder.size() == 9);
    if (qm::code::check_session_id(call->session))
        QM_FUZZ_CHECK(!call->session.empty() && call->session.size() <= 64);
    (void)qm::code::is_tool_name(call->tool);

    check_arguments(call->args);

    auto again =
        qm::code::read_signed_code_call(code, qm::fuzz::test_key().public_base64, payload_text, signature, now);
    QM_FUZZ_CHECK(!again && again.error() == qm::VerifyFailure::replayed);
    return 0;
}
