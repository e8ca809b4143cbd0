// The viewer's input messages as the phone sends them, read for a live session: each input is a
// run of messages separated by NUL bytes, the first byte of each part advancing the session clock.
// Every message counts exactly once, the lists and what the session holds stay within their
// limits, and a decoded message written again in the object and the array form decodes to the
// same message.
#include "fuzz_support.h"

#include <cmath>
#include <variant>

#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "screen/input.h"
#include "screen/wire.h"

namespace {

using namespace qm::screen;
using qm::Json;

// The message in its array form, or none when a number has no JSON form (an infinity).
std::optional<Json> array_form(const Wire& message)
{
    auto finite = [](double v) { return std::isfinite(v); };
    return std::visit(
        [&](const auto& m) -> std::optional<Json> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, wire::Move>) {
                if (!finite(m.x) || !finite(m.y))
                    return std::nullopt;
                return Json::array({"move", m.x, m.y});
            } else if constexpr (std::is_same_v<M, wire::Down>) {
                return Json::array({"down", m.b});
            } else if constexpr (std::is_same_v<M, wire::Up>) {
                return Json::array({"up", m.b});
            } else if constexpr (std::is_same_v<M, wire::Click>) {
                if (!finite(m.x) || !finite(m.y))
                    return std::nullopt;
                return Json::array({"click", m.x, m.y, m.b, m.n});
            } else if constexpr (std::is_same_v<M, wire::Scroll>) {
                if (!finite(m.dx) || !finite(m.dy))
                    return std::nullopt;
                return Json::array({"scroll", m.dx, m.dy});
            } else if constexpr (std::is_same_v<M, wire::Key>) {
                return Json::array({"key", m.key, m.down});
            } else {
                return Json::array({"text", m.text});
            }
        },
        message);
}

// The same message in the object form, fields in reverse order and the tag last.
Json object_form(const Json& array)
{
    static const std::vector<std::pair<std::string, std::vector<std::string>>> names = {
        {"move", {"x", "y"}},     {"down", {"b"}},          {"up", {"b"}},      {"click", {"x", "y", "b", "n"}},
        {"scroll", {"dx", "dy"}}, {"key", {"key", "down"}}, {"text", {"text"}},
    };
    Json object = Json::object();
    for (const auto& [tag, fields] : names) {
        if (array[0] != tag)
            continue;
        for (std::size_t i = fields.size(); i-- > 0;)
            object[fields[i]] = array[i + 1];
    }
    object["t"] = array[0];
    return object;
}

void check_round_trip(std::string_view text)
{
    const std::optional<Wire> decoded = decode_wire(text);
    if (!decoded)
        return;
    const std::optional<Json> array = array_form(*decoded);
    if (!array)
        return;
    for (const Json& form : {*array, object_form(*array)}) {
        const std::optional<Wire> again = decode_wire(qm::json::write_compact(form));
        QM_FUZZ_CHECK(again.has_value());
        QM_FUZZ_CHECK(again->index() == decoded->index());
        QM_FUZZ_CHECK(array_form(*again) == array);
    }
}

void check_actions(const std::vector<InputAction>& actions)
{
    QM_FUZZ_CHECK(!actions.empty() && actions.size() <= 3);
    for (const InputAction& action : actions) {
        if (const auto* move = std::get_if<MoveAction>(&action)) {
            QM_FUZZ_CHECK(move->x >= 0 && move->x <= 1 && move->y >= 0 && move->y <= 1);
        } else if (const auto* button = std::get_if<ButtonAction>(&action)) {
            QM_FUZZ_CHECK(button->button <= 2);
        } else if (const auto* scroll = std::get_if<ScrollAction>(&action)) {
            QM_FUZZ_CHECK(std::abs(scroll->dx) <= 20 && std::abs(scroll->dy) <= 20);
        } else if (const auto* text = std::get_if<TextAction>(&action)) {
            const std::vector<char32_t> chars = qm::code_points(text->text);
            QM_FUZZ_CHECK(!chars.empty() && chars.size() <= max_text_chars);
            for (char32_t c : chars)
                QM_FUZZ_CHECK(c == U'\t' || c == U'\n' || !qm::is_control_char(c));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string id = "sc_fuzzfuzzfuzzfuzz";
    std::optional<ScreenSession> slot;
    begin_screen_session(slot, id, 0);
    mark_session_live(slot, id, 0);

    qm::fuzz::InputReader input(data, size);
    std::uint64_t now = 0;
    std::uint32_t messages = 0;
    while (!input.empty()) {
        now += input.byte();
        const std::string_view message = input.part('\0');
        check_round_trip(message);
        const InputOutcome outcome = read_input_message(slot, id, message, now);
        ++messages;
        QM_FUZZ_CHECK(outcome.kind != InputOutcome::Kind::ended);
        if (outcome.kind == InputOutcome::Kind::actions)
            check_actions(outcome.actions);
        else
            QM_FUZZ_CHECK(outcome.actions.empty());
        const ScreenSession& session = *slot;
        QM_FUZZ_CHECK(session.done + session.bad + session.too_fast == messages);
        QM_FUZZ_CHECK(session.input_times.size() <= rate_window_messages);
        QM_FUZZ_CHECK(session.held_keys.size() <= max_held_keys);
        for (std::size_t i = 0; i < session.held_keys.size(); ++i)
            for (std::size_t j = i + 1; j < session.held_keys.size(); ++j)
                QM_FUZZ_CHECK(!(session.held_keys[i] == session.held_keys[j]));
        QM_FUZZ_CHECK(session.held_buttons.size() <= 3);
        for (std::uint8_t button : session.held_buttons)
            QM_FUZZ_CHECK(button <= 2);
    }
    // A message for another session counts nowhere.
    QM_FUZZ_CHECK(read_input_message(slot, "sc_otherotherother1", "[\"up\",0]", now).kind == InputOutcome::Kind::ended);
    QM_FUZZ_CHECK(slot->done + slot->bad + slot->too_fast == messages);
    return 0;
}
