#include "programs/tools.h"

#include <algorithm>

#include "core/strict_json.h"
#include "programs/launch.h"

namespace qm::programs {

namespace fs = std::filesystem;

std::optional<Json> read_tool_entry(const Json& listed)
{
    if (!listed.is_object())
        return std::nullopt;
    auto name = listed.find("name");
    auto schema = listed.find("inputSchema");
    if (name == listed.end() || !name->is_string() || schema == listed.end() || !schema->is_object())
        return std::nullopt;
    const Json* annotations = nullptr;
    if (auto a = listed.find("annotations"); a != listed.end() && a->is_object())
        annotations = &*a;
    auto annotation = [&](const char* key) -> const Json* {
        if (!annotations)
            return nullptr;
        auto it = annotations->find(key);
        return it == annotations->end() ? nullptr : &*it;
    };
    std::string title;
    if (auto own = listed.find("title"); own != listed.end() && own->is_string())
        title = own->get<std::string>();
    else if (const Json* annotated = annotation("title"); annotated && annotated->is_string())
        title = annotated->get<std::string>();
    std::string description;
    if (auto d = listed.find("description"); d != listed.end() && d->is_string())
        description = d->get<std::string>();
    const Json* hint = annotation("readOnlyHint");
    const bool read_only = hint && hint->is_boolean() && hint->get<bool>();

    Json entry = Json::object();
    entry["name"] = *name;
    entry["title"] = std::move(title);
    entry["description"] = std::move(description);
    entry["inputSchema"] = *schema;
    entry["readOnly"] = read_only;
    return entry;
}

std::expected<std::vector<Json>, ResultCode> list_program_tools(ProgramConnection& link,
                                                                std::chrono::milliseconds page_limit)
{
    const auto failed = std::unexpected(ResultCode::list_failed);
    std::vector<Json> entries;
    std::size_t total = 2;
    std::optional<std::string> cursor;
    for (std::size_t requests = 0;; ++requests) {
        if (requests == max_list_pages)
            return failed;
        Json params = Json::object();
        if (cursor)
            params["cursor"] = *cursor;
        auto outcome = send_program_request(link, "tools/list", std::move(params), page_limit);
        if (outcome.kind != RequestOutcome::Kind::result)
            return failed;
        const Json& result = outcome.result;
        if (!result.is_object())
            return failed;
        auto tools = result.find("tools");
        if (tools == result.end() || !tools->is_array())
            return failed;
        for (const Json& listed : *tools) {
            auto entry = read_tool_entry(listed);
            if (!entry)
                continue;
            const std::size_t length = json::write_compact(*entry).size();
            if (total + length + 1 > max_tool_list_bytes)
                continue;  // a smaller later entry may still fit
            total += length + 1;
            entries.push_back(std::move(*entry));
        }
        auto next = result.find("nextCursor");
        if (next == result.end() || !next->is_string() || next->get_ref<const std::string&>().empty())
            return entries;
        cursor = next->get<std::string>();
    }
}

bool program_id_matches(const Program& program, std::string_view id)
{
    return program.id == id;
}

std::vector<Program> load_stored_programs(Programs& programs, const fs::path& data)
{
    std::lock_guard lock(programs.list_lock);
    return load_programs(data);
}

std::optional<Program> find_program(Programs& programs, const fs::path& data, std::string_view id)
{
    for (Program& p : load_stored_programs(programs, data)) {
        if (program_id_matches(p, id))
            return std::move(p);
    }
    return std::nullopt;
}

std::optional<Json> record_program_tools(Programs& programs, const fs::path& data, std::string_view id,
                                         std::optional<std::vector<Json>> tools, std::optional<ResultCode> error)
{
    std::lock_guard lock(programs.list_lock);
    std::vector<Program> list = load_programs(data);
    auto it = std::find_if(list.begin(), list.end(), [&](const Program& p) { return program_id_matches(p, id); });
    if (it == list.end())
        return std::nullopt;
    it->tools = std::move(tools);
    it->error = error ? std::optional<std::string>(to_string(*error)) : std::nullopt;
    Json view = make_program_view(*it);
    if (!save_programs(data, list))
        return std::nullopt;
    return view;
}

SlotShare get_program_slot(Programs& programs, std::string_view id)
{
    auto slots = programs.slots.lock();
    auto [it, inserted] = slots->try_emplace(std::string(id));
    if (inserted)
        it->second = std::make_shared<ProgramSlot>();
    return it->second;
}

void close_program_slot(Programs& programs, std::string_view id)
{
    SlotShare slot;
    {
        auto slots = programs.slots.lock();
        auto it = slots->find(std::string(id));
        if (it == slots->end())
            return;
        slot = std::move(it->second);
        slots->erase(it);
    }
    std::lock_guard lock(slot->lock);
    slot->closed = true;
    if (Link link = std::move(slot->link))
        stop_program(*link);
}

std::pair<SlotShare, std::unique_lock<std::mutex>> lock_open_slot(Programs& programs, std::string_view id)
{
    for (;;) {
        SlotShare slot = get_program_slot(programs, id);
        std::unique_lock lock(slot->lock);
        if (!slot->closed)
            return {std::move(slot), std::move(lock)};
    }
}

std::expected<Json, ResultCode> connect_program(Programs& programs, const ProgramDirs& dirs, std::string_view id)
{
    auto program = find_program(programs, dirs.data, id);
    if (!program)
        return std::unexpected(ResultCode::gone);
    close_program_slot(programs, id);

    std::optional<std::vector<Json>> tools = program->tools;
    std::optional<ResultCode> error;
    {
        auto [slot, lock] = lock_open_slot(programs, id);
        // A removal that saved the list after our first look must not see its program started
        // again into a fresh slot: look once more, now that the slot is held.
        if (!find_program(programs, dirs.data, id))
            return std::unexpected(ResultCode::gone);
        auto link = start_program(*program, dirs.home);
        if (!link) {
            error = link.error();
        } else if (auto listed = list_program_tools(**link); !listed) {
            stop_program(**link);
            error = listed.error();
        } else {
            slot->link = std::move(*link);
            tools = std::move(*listed);
        }
    }
    auto view = record_program_tools(programs, dirs.data, id, std::move(tools), std::move(error));
    if (!view)
        return std::unexpected(ResultCode::gone);
    return std::move(*view);
}

CommandResult desktop_program_tools(Programs& programs, const std::string& id)
{
    auto dirs = resolve_program_dirs();
    if (!dirs)
        return command_failure(dirs.error());
    auto view = connect_program(programs, *dirs, id);
    if (!view)
        return command_failure(view.error());
    return std::move(*view);
}

}  // namespace qm::programs
