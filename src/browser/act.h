#pragma once
// `Act`: the one page action of a desktop_browser_act call, read from the JSON value of its
// argument "act" in object form ({"kind": "type", "i": 4, "text": "hi", "enter": true}) or array
// form (["type", 4, "hi", true]). Pure functions; safe on any thread.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qm::browser {

enum class ActKind { go, click, type, select, scroll, back, key, wait };

struct Act {
    ActKind kind = ActKind::back;
    std::string url;  // go
    std::uint32_t i = 0;  // click, type, select
    std::string text;  // type
    bool enter = false;  // type
    std::string option;  // select
    bool down = false;  // scroll
    std::string key;  // key
    std::uint64_t ms = 0;  // wait
};

// "go", "click", "type", "select", "scroll", "back", "key", "wait".
std::string_view act_kind_name(ActKind kind);

// The Act, or a one-line description of the first fault met (the dispatcher puts it after
// "invalid args `act` for command `desktop_browser_act`: "). Nothing is converted: 4.0 is no
// integer, "3" no number, 1 no boolean.
[[nodiscard]] std::expected<Act, std::string> read_act(const Json& value);

}  // namespace qm::browser
