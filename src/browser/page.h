#pragma once
// Page operations: the small DevTools steps the browser commands are made of. Attaching to a tab,
// listing targets, evaluating in a tab, calling the page agent script, waiting for a page to
// load, pressing a key. They hold no lock and keep no state; any thread but the link's own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/devtools.h"

namespace qm::browser {

// The page agent script as built into the program: one function expression (op, a, b).
std::string_view agent_script();

// The expression that calls the agent: "(<script>)(<op>, <a>, <b>)", each argument written as
// compact JSON, so nothing the caller passes is ever read as script text.
std::string build_agent_call(std::string_view op, const Json& a, const Json& b);

// Attaches to the target (flat sessions) and turns on its page events; "no_tab" when the reply
// has no string "sessionId" (Page.enable is then not sent). The outcome of Page.enable is ignored.
[[nodiscard]] std::expected<TabHandle, std::string> attach_to_target(DevtoolsConnection& connection,
                                                                     std::string target_id);

// The "targetId" of one entry of the browser's target list, when it is a string.
std::optional<std::string> take_target_id(const Json& entry);

// The browser's target ids in its order (targets of every type); an empty list when the reply
// has no "targetInfos" array.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_target_ids(DevtoolsConnection& connection);

// Evaluates the expression in the tab, by value, without awaiting promises: the value (null
// when there is none), "page_error" when it threw, or the call's error text.
[[nodiscard]] DevtoolsOutcome evaluate_in_tab(DevtoolsConnection& connection, const TabHandle& tab,
                                              const std::string& expression);

// Polls the agent's "ready" op until it answers "complete" or the limit has passed (checked
// before each try; tries are 250 ms apart). Never fails.
struct ReadyWait {
    std::chrono::milliseconds limit{10000};
    std::chrono::milliseconds pause{250};
};
void wait_until_ready(DevtoolsConnection& connection, const TabHandle& tab, ReadyWait wait = {});

struct KeyEntry {
    std::string_view key;
    std::string_view code;
    std::uint32_t virtual_key;
};

// "Enter", "Escape" and "Tab", exactly as written (case counts).
std::optional<KeyEntry> lookup_key(std::string_view name);

// keyDown then keyUp (Enter's keyDown carries the text "\r"); "not_a_key" for an unknown name,
// nothing sent; the first failing event's error text, and no keyUp after a failed keyDown.
[[nodiscard]] std::expected<void, std::string> press_key(DevtoolsConnection& connection, std::string_view session_id,
                                                         std::string_view name);

}  // namespace qm::browser
