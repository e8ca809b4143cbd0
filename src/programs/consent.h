#pragma once
// The consent dialog: no program is stored until the user said yes to it in a native message
// dialog over the main window. One dialog at a time: a second request while one is open is
// refused with "busy", not queued. The message is plain text; characters that could fake a
// line or reorder the text (line and paragraph separators, bidirectional controls) are shown
// as visible escapes, and values of settings whose names look secret are hidden.
//
// Threads: confirm_programs runs on a worker and waits there for the answer, which the main
// thread gives; it never runs on the main thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "programs/records.h"
#include "programs/result_code.h"
#include "programs/state.h"

namespace qm {
class Desktop;
}

namespace qm::programs {

inline constexpr std::size_t max_consent_chars = 8000;

struct ConsentTexts {
    std::string_view title;
    std::string_view question_one;
    std::string_view question_several;
    std::string_view settings_heading;
    std::string_view hidden_value;  // holds "{}" for the count
    std::string_view warning;
    std::string_view confirm;
    std::string_view refuse;
};

// Spanish for exactly "es", English otherwise.
const ConsentTexts& program_consent_texts(std::string_view lang);
// The hidden-value text with the value's character count.
std::string format_hidden_value(const ConsentTexts& texts, std::string_view value);
// Whether a setting's value is hidden: its upper-cased name holds KEY, TOKEN, SECRET, ...
bool is_secret_setting(std::string_view name);
// The dialog's message, or nothing when it is longer than 8000 characters.
std::optional<std::string> build_consent_text(const std::vector<Draft>& drafts, const ConsentTexts& texts);

// Asks the user; success when the confirming button was chosen, else busy, too_long or
// declined. Writes "program dialog: add" or "program dialog: cancel".
[[nodiscard]] std::expected<void, ResultCode> confirm_programs(Desktop& app, Programs& programs,
                                                               const std::vector<Draft>& drafts, std::string_view lang);

}  // namespace qm::programs
