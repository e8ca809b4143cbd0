/*
 * Builds the small DevTools steps the browser commands use, each one or a few blocking
 * call_devtools requests on a shared connection. A tab is reached by attaching to its target,
 * which yields the session id that evaluate_in_tab, wait_until_ready and press_key then send with.
 * Errors of the underlying call pass through as their text; only page_error, no_tab and not_a_key
 * are made here.
 */
#include "browser/page.h"

#include <thread>

#include "browser/errors.h"
#include "core/strict_json.h"

namespace qm::browser {

namespace {

// Each entry sends its key and code names, and one number used as both the Windows and the native
// virtual key code.
constexpr KeyEntry key_table[] = {
    {"Enter", "Enter", 13},
    {"Escape", "Escape", 27},
    {"Tab", "Tab", 9},
};

}  // namespace

std::string build_agent_call(std::string_view op, const Json& a, const Json& b)
{
    // E.g. op "ready" with two nulls gives "(<script>)("ready", null, null)"; the op goes in as a
    // JSON string, quotes and escapes included.
    std::string call = "(";
    call += agent_script();
    call += ")(";
    call += json::write_compact(Json(std::string(op)));
    call += ", ";
    call += json::write_compact(a);
    call += ", ";
    call += json::write_compact(b);
    call += ")";
    return call;
}

std::expected<TabHandle, std::string> attach_to_target(DevtoolsConnection& connection, std::string target_id)
{
    // flatten asks for a flat session, so later requests to the tab travel on this same websocket,
    // tagged with its sessionId.
    auto attached =
        call_devtools(connection, "Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}});
    if (!attached)
        return std::unexpected(std::move(attached.error()));
    if (!attached->is_object() || !attached->contains("sessionId") || !(*attached)["sessionId"].is_string())
        return failure(BrowserError::no_tab);
    std::string session_id = (*attached)["sessionId"].get<std::string>();
    (void)call_devtools(connection, "Page.enable", Json::object(), session_id);
    return TabHandle{std::move(target_id), std::move(session_id)};
}

std::optional<std::string> take_target_id(const Json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto id = entry.find("targetId");
    if (id == entry.end() || !id->is_string())
        return std::nullopt;
    return id->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> list_target_ids(DevtoolsConnection& connection)
{
    auto listed = call_devtools(connection, "Target.getTargets", Json::object());
    if (!listed)
        return std::unexpected(std::move(listed.error()));
    std::vector<std::string> ids;
    // A reply that is not an object, or has no "targetInfos" array, counts as no targets rather
    // than a failure; entries without a string targetId are skipped.
    if (!listed->is_object())
        return ids;
    auto infos = listed->find("targetInfos");
    if (infos == listed->end() || !infos->is_array())
        return ids;
    for (const Json& entry : *infos) {
        if (auto id = take_target_id(entry))
            ids.push_back(std::move(*id));
    }
    return ids;
}

DevtoolsOutcome evaluate_in_tab(DevtoolsConnection& connection, const TabHandle& tab, const std::string& expression)
{
    Json params = Json::object();
    params["expression"] = expression;
    // By value, so the reply carries the plain JSON value under result.value rather than a
    // reference to a page object.
    params["returnByValue"] = true;
    params["awaitPromise"] = false;
    auto evaluated = call_devtools(connection, "Runtime.evaluate", std::move(params), tab.session_id);
    if (!evaluated)
        return evaluated;
    if (!evaluated->is_object())
        return Json(nullptr);
    // Checked before the result, because a thrown expression still arrives here as a successful
    // reply.
    if (evaluated->contains("exceptionDetails"))
        return failure(BrowserError::page_error);
    auto result = evaluated->find("result");
    if (result == evaluated->end() || !result->is_object())
        return Json(nullptr);
    auto value = result->find("value");
    if (value == result->end())
        return Json(nullptr);
    return *value;
}

void wait_until_ready(DevtoolsConnection& connection, const TabHandle& tab, ReadyWait wait)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string expression = build_agent_call("ready", nullptr, nullptr);
    // The limit is checked before each try, so a zero limit makes no try, and a try begun just
    // before the limit can still block for the link's own reply wait. Failed calls and other
    // states alike just lead to the next try after the pause.
    while (std::chrono::steady_clock::now() - start < wait.limit) {
        auto state = evaluate_in_tab(connection, tab, expression);
        if (state && state->is_string() && *state == "complete")
            return;
        std::this_thread::sleep_for(wait.pause);
    }
}

std::optional<KeyEntry> lookup_key(std::string_view name)
{
    for (const KeyEntry& entry : key_table) {
        if (entry.key == name)
            return entry;
    }
    return std::nullopt;
}

std::expected<void, std::string> press_key(DevtoolsConnection& connection, std::string_view session_id,
                                           std::string_view name)
{
    auto entry = lookup_key(name);
    if (!entry)
        return failure(BrowserError::not_a_key);
    // Each event is its own request and reply, so keyUp is sent only after the browser has
    // answered keyDown.
    for (const char* type : {"keyDown", "keyUp"}) {
        Json params = Json::object();
        params["type"] = type;
        params["key"] = std::string(entry->key);
        params["code"] = std::string(entry->code);
        params["windowsVirtualKeyCode"] = entry->virtual_key;
        params["nativeVirtualKeyCode"] = entry->virtual_key;
        if (std::string_view(type) == "keyDown" && entry->key == "Enter")
            params["text"] = "\r";
        auto sent = call_devtools(connection, "Input.dispatchKeyEvent", std::move(params), session_id);
        if (!sent)
            return std::unexpected(std::move(sent.error()));
    }
    return {};
}

}  // namespace qm::browser
