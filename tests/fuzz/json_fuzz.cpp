// The strict JSON reader and the writers. The first byte picks the reader's options; the rest is
// the text. Whatever the reader accepts must come back unchanged through both written forms, and
// the UTF-8 helpers must agree with each other.
#include "fuzz_support.h"

#include "core/strict_json.h"
#include "core/utf8.h"

namespace {

using qm::Json;

void check_utf8_helpers(std::string_view text)
{
    const auto bad = qm::find_invalid_utf8(text);
    QM_FUZZ_CHECK(bad.has_value() != qm::is_valid_utf8(text));
    if (bad)
        QM_FUZZ_CHECK(*bad < text.size());
    const std::string repaired = qm::to_valid_utf8(text);
    QM_FUZZ_CHECK(qm::is_valid_utf8(repaired));
    if (!bad)
        QM_FUZZ_CHECK(repaired == text);
}

void check_written_forms(const Json& value, qm::json::ReadOptions options)
{
    // A value read back from its own compact or pretty form is the same value, members in the
    // same order (nesting never grows, duplicates are gone).
    for (const std::string& written : {qm::json::write_compact(value), qm::json::write_pretty(value)}) {
        QM_FUZZ_CHECK(qm::is_valid_utf8(written));
        auto again = qm::json::read_json(written, options);
        QM_FUZZ_CHECK(again.has_value());
        QM_FUZZ_CHECK(*again == value);
        QM_FUZZ_CHECK(qm::json::json_equal_unordered(*again, value));
    }
    // The compact form has no white space outside strings, so writing is stable.
    const std::string compact = qm::json::write_compact(value);
    QM_FUZZ_CHECK(qm::json::write_compact(*qm::json::read_json(compact, options)) == compact);
}

// nlohmann's own parser as a second opinion. It has no depth cap, keeps the last of repeated
// names, skips a byte order mark, refuses lone surrogate escapes and takes a zero byte for the end of
// the text; apart from those choices both
// readers must agree on what is JSON and on its value (numbers of the same kind included).
void compare_with_nlohmann(std::string_view text, const std::expected<Json, qm::json::ReadFailure>& ours)
{
    const bool has_surrogate_escape =
        text.find("\\ud") != std::string_view::npos || text.find("\\uD") != std::string_view::npos;
    if (has_surrogate_escape || text.find('\0') != std::string_view::npos)
        return;
    const bool theirs_ok = Json::accept(text.begin(), text.end());
    if (!ours) {
        using qm::json::ReadError;
        const ReadError error = ours.error().error;
        if (error == ReadError::too_deep || error == ReadError::duplicate_key || error == ReadError::byte_order_mark)
            return;
        QM_FUZZ_CHECK(!theirs_ok);
        return;
    }
    QM_FUZZ_CHECK(theirs_ok);
    QM_FUZZ_CHECK(Json::parse(text.begin(), text.end()) == *ours);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qm::fuzz::InputReader input(data, size);
    const std::uint8_t choice = input.byte();
    qm::json::ReadOptions options;
    options.max_depth = 1 + (choice & 0x3F);  // 1..64, so the depth cap is crossed often
    options.duplicates = (choice & 0x40) ? qm::json::Duplicates::keep_last : qm::json::Duplicates::refuse;
    const std::string_view text = input.rest();

    check_utf8_helpers(text);

    auto value = qm::json::read_json(text, options);
    compare_with_nlohmann(text, value);
    if (!value) {
        QM_FUZZ_CHECK(value.error().offset <= text.size());
        QM_FUZZ_CHECK(!value.error().message.empty());
        if (value.error().error == qm::json::ReadError::invalid_utf8)
            QM_FUZZ_CHECK(!qm::is_valid_utf8(text));
        return 0;
    }
    QM_FUZZ_CHECK(qm::is_valid_utf8(text));
    QM_FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"));
    check_written_forms(*value, options);
    return 0;
}
