/*
 * Runs one tool call on a stored program. It looks up the program's record, then reuses its live
 * link or starts the program under the slot lock. Tools are relisted when the link is new or has
 * flagged a change. A listing that differs from the stored list is recorded and the call is
 * refused as changed. Only a tool named in the stored list is sent as tools/call, and the reply is
 * wrapped as ok with a result, oversized results being cut down to text.
 */
#include "programs/calls.h"

#include <algorithm>

#include "core/debug_log.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "programs/launch.h"
#include "programs/tools.h"

namespace qm::programs {

namespace {

// {"ok": false, "error": code}
Json call_error_reply(ResultCode code)
{
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = to_string(code);
    return reply;
}

// Only an object item with a string "text" member contributes; any other content item is skipped.
std::optional<std::string> content_text(const Json& item)
{
    if (!item.is_object())
        return std::nullopt;
    auto text = item.find("text");
    if (text == item.end() || !text->is_string())
        return std::nullopt;
    return text->get<std::string>();
}

bool tool_name_matches(std::string_view tool, const Json& entry)
{
    if (!entry.is_object())
        return false;
    auto name = entry.find("name");
    return name != entry.end() && name->is_string() && name->get_ref<const std::string&>() == tool;
}

// Entries must match in order, each compared with member order ignored. A missing stored list
// never matches, so the first listing of such a program is recorded and the call refused as
// changed.
bool same_tool_lists(const std::optional<std::vector<Json>>& stored, const std::vector<Json>& listed)
{
    if (!stored || stored->size() != listed.size())
        return false;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!json::json_equal_unordered((*stored)[i], listed[i]))
            return false;
    }
    return true;
}

// Everything after finding the stored program, down to the reply.
Json call_program(Programs& programs, const ProgramDirs& dirs, const Program& stored, const std::string& tool,
                  Json args, const CallLimits& limits)
{
    Link link;
    std::optional<std::vector<Json>> fresh_list;
    {
        // The slot lock is held while starting and listing, so calls for one id do not start or
        // list the program side by side.
        auto [slot, lock] = lock_open_slot(programs, stored.id);
        const bool live = slot->link && slot->link->alive();
        // take_tools_changed consumes the flag, so one change notice leads to one relisting.
        if (live && !slot->link->take_tools_changed()) {
            link = slot->link;
        } else {
            Link listing_on;
            if (live) {
                listing_on = slot->link;
            } else {
                // The slot may be fresh because the program was just removed: a removed program is
                // never started again.
                if (!find_program(programs, dirs.data, stored.id)) {
                    slot->link.reset();
                    return call_error_reply(ResultCode::gone);
                }
                auto started = start_program(stored, dirs.home);
                if (!started) {
                    slot->link.reset();
                    // The start error is recorded with the old tool list after the slot lock is
                    // released.
                    lock.unlock();
                    record_program_tools(programs, dirs.data, stored.id, stored.tools, started.error());
                    return call_error_reply(started.error());
                }
                listing_on = std::move(*started);
                // A fresh link's pending change flag is cleared because its tools are listed just
                // below.
                listing_on->take_tools_changed();
            }
            auto listed = list_program_tools(*listing_on);
            if (!listed) {
                // A link that cannot list its tools is stopped and removed from the slot, so the
                // next call starts the program again.
                stop_program(*listing_on);
                slot->link.reset();
                return call_error_reply(listed.error());
            }
            slot->link = listing_on;
            link = std::move(listing_on);
            fresh_list = std::move(*listed);
        }
    }

    if (fresh_list) {
        // The new list is stored before refusing, so a following call compares against it and goes
        // through.
        if (!same_tool_lists(stored.tools, *fresh_list)) {
            record_program_tools(programs, dirs.data, stored.id, std::move(*fresh_list), std::nullopt);
            return call_error_reply(ResultCode::changed);
        }
        // An equal list is written again only to clear a stored error, by passing nullopt.
        if (stored.error)
            record_program_tools(programs, dirs.data, stored.id, std::move(*fresh_list), std::nullopt);
    }

    // The stored list is checked here; any fresh listing that reaches this point equals it.
    const bool known = stored.tools && std::any_of(stored.tools->begin(), stored.tools->end(), [&](const Json& entry) {
                           return tool_name_matches(tool, entry);
                       });
    if (!known)
        return call_error_reply(ResultCode::unknown_tool);

    Json params = Json::object();
    params["name"] = tool;
    params["arguments"] = std::move(args);
    auto outcome = send_program_request(*link, "tools/call", std::move(params), limits.call);
    switch (outcome.kind) {
    case RequestOutcome::Kind::result: {
        Json reply = Json::object();
        reply["ok"] = true;
        reply["result"] = shrink_tool_result(std::move(outcome.result));
        return reply;
    }
    case RequestOutcome::Kind::timeout: return call_error_reply(ResultCode::timeout);
    // A closed connection stops the program and is reported as failed.
    case RequestOutcome::Kind::closed: stop_program(*link); return call_error_reply(ResultCode::failed);
    case RequestOutcome::Kind::error_reply:
        // -32602 is the JSON-RPC invalid-params code, mapped here to unknown_tool; any other error
        // code is failed.
        return call_error_reply(outcome.code == -32602 ? ResultCode::unknown_tool : ResultCode::failed);
    }
    return call_error_reply(ResultCode::failed);
}

}  // namespace

Json shrink_tool_result(Json result)
{
    // The size limit applies to the compact JSON text; a result at or under max_tool_result_bytes
    // passes unchanged.
    if (json::write_compact(result).size() <= max_tool_result_bytes)
        return result;
    std::string text;
    bool first = true;
    if (result.is_object()) {
        if (auto content = result.find("content"); content != result.end() && content->is_array()) {
            for (const Json& item : *content) {
                auto piece = content_text(item);
                if (!piece)
                    continue;
                // Pieces are joined by a blank line, e.g. "a" and "b" give "a\n\nb".
                if (!first)
                    text += "\n\n";
                first = false;
                text += *piece;
            }
        }
    }
    // isError is copied as it stands, of any JSON type, and is false when absent.
    Json is_error = false;
    if (result.is_object()) {
        if (auto e = result.find("isError"); e != result.end())
            is_error = *e;
    }
    Json item = Json::object();
    item["type"] = "text";
    // A result with no text items becomes one empty text item.
    item["text"] = first_chars(text, max_cut_result_chars);
    Json cut = Json::object();
    cut["content"] = Json::array({std::move(item)});
    cut["isError"] = std::move(is_error);
    return cut;
}

CommandResult desktop_program_call(Programs& programs, const std::string& id, const std::string& tool, Json args,
                                   CallLimits limits)
{
    auto dirs = resolve_program_dirs();
    if (!dirs)
        return command_failure(dirs.error());
    Json reply;
    if (auto stored = find_program(programs, dirs->data, id))
        reply = call_program(programs, *dirs, *stored, tool, std::move(args), limits);
    else
        reply = call_error_reply(ResultCode::gone);
    // Only the result code is logged, never the tool's arguments or result.
    auto error = reply.find("error");
    const bool failed = error != reply.end() && error->is_string();
    write_debug_line("program call: " + (failed ? error->get<std::string>() : std::string("ok")));
    return reply;
}

}  // namespace qm::programs
