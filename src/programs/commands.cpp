/*
 * Each adding command runs the same order of steps: check the input, resolve the folders, check
 * for room, ask for consent, then store under `list_lock` and connect. Room is checked twice. The
 * first check runs before the dialog, so the user is not asked about programs that cannot fit. The
 * second runs inside `add_programs` under the lock, because the list may have grown while the
 * dialog was open. Removal closes the program's slot both before and after the list is rewritten.
 * Results are JSON views or `command_failure` with a `ResultCode`.
 */
#include "programs/commands.h"

#include <algorithm>

#include "core/debug_log.h"
#include "programs/consent.h"
#include "programs/drafts.h"
#include "programs/imports.h"
#include "programs/tools.h"

namespace qm::programs {

namespace {

// True only when the total would go above `max_programs` (20): 19 stored plus 1 reaches exactly 20
// and passes, while 19 plus 2 makes 21 and is refused.
bool would_pass_limit(std::size_t stored, std::size_t n)
{
    return stored + n > max_programs;
}

}  // namespace

// Reads the list without `list_lock`, so the answer can be out of date by the time the user
// confirms; `add_programs` repeats the test under the lock before saving.
std::expected<void, ResultCode> check_program_room(Programs& programs, const std::filesystem::path& data, std::size_t n)
{
    if (would_pass_limit(load_stored_programs(programs, data).size(), n))
        return std::unexpected(ResultCode::too_many);
    return {};
}

std::expected<std::vector<Json>, ResultCode> add_programs(Programs& programs, const ProgramDirs& dirs,
                                                          std::vector<Draft> drafts)
{
    // The new ids are collected here so that connecting, which starts processes, happens only
    // after the list lock is released.
    std::vector<std::string> ids;
    {
        std::lock_guard lock(programs.list_lock);
        // This load also reports whether the file could be read, which decides whether a copy must
        // be kept before the save below replaces it.
        LoadedList loaded = load_program_list(dirs.data);
        if (would_pass_limit(loaded.programs.size(), drafts.size()))
            return std::unexpected(ResultCode::too_many);
        // Saving replaces the file: a list that could not be read is kept aside first, and
        // when even that fails nothing is written, so the user's entries are never lost.
        if (loaded.unreadable) {
            auto copy = keep_unreadable_copy(dirs.data);
            if (!copy)
                return std::unexpected(ResultCode::save_failed);
            write_debug_line("programs.json unreadable, kept as " + copy->filename().string());
        }
        std::vector<Program>& list = loaded.programs;
        for (Draft& draft : drafts) {
            Program p;
            // The id is drawn against the growing `list`, so drafts added earlier in this same
            // loop are also avoided.
            p.id = make_program_id(list);
            p.name = std::move(draft.name);
            p.command = std::move(draft.command);
            p.args = std::move(draft.args);
            p.env = std::move(draft.env);
            ids.push_back(p.id);
            list.push_back(std::move(p));
        }
        // A failed save returns before any connect, so no process is started for programs that
        // were not stored.
        if (!save_programs(dirs.data, list))
            return std::unexpected(ResultCode::save_failed);
    }
    std::vector<Json> views;
    // A program whose connect gives no view is still stored but left out here, so `views` can be
    // shorter than `drafts`.
    for (const std::string& id : ids) {
        if (auto view = connect_program(programs, dirs, id))
            views.push_back(std::move(*view));
    }
    return views;
}

CommandResult desktop_programs(Programs& programs)
{
    auto dirs = resolve_program_dirs();
    if (!dirs)
        return command_failure(dirs.error());
    // Stored programs are shown as views, and found import entries whose command and arguments
    // match a stored program are left out of "found".
    const std::vector<Program> stored = load_stored_programs(programs, dirs->data);
    Json views = Json::array();
    for (const Program& p : stored)
        views.push_back(make_program_view(p));
    Json found = Json::array();
    for (const FoundProgram& entry : drop_known_found(find_import_sources(), stored))
        found.push_back(found_program_json(entry));
    Json out = Json::object();
    out["programs"] = std::move(views);
    out["found"] = std::move(found);
    return out;
}

CommandResult desktop_program_add(Desktop& app, Programs& programs, Draft draft, const std::string& lang)
{
    auto checked = check_draft(std::move(draft));
    if (!checked)
        return command_failure(checked.error());
    auto dirs = resolve_program_dirs();
    if (!dirs)
        return command_failure(dirs.error());
    if (auto room = check_program_room(programs, dirs->data, 1); !room)
        return command_failure(room.error());
    if (auto yes = confirm_programs(app, programs, {*checked}, lang); !yes)
        return command_failure(yes.error());
    auto views = add_programs(programs, *dirs, {std::move(*checked)});
    if (!views)
        return command_failure(views.error());
    // One draft was stored but its connect gave no view; the page is told `save_failed`.
    if (views->empty())
        return command_failure(ResultCode::save_failed);
    Json view = std::move(views->back());
    // The log line says "ok" only when the returned view carries a null "error".
    write_debug_line(view["error"].is_null() ? "program added: ok" : "program added: not started");
    return view;
}

CommandResult desktop_program_import(Desktop& app, Programs& programs, const std::string& from,
                                     const std::vector<std::string>& names, const std::string& lang)
{
    // Too many names is refused before the sources are read: the answer is the same, and a page's
    // long list is never matched against every entry of the files.
    if (names.size() > max_import_names)
        return command_failure(ResultCode::none_found);
    // Names are matched exactly against the drafts' names, which are the import keys cut to 40
    // characters and normalised by `check_draft`.
    std::vector<Draft> drafts = pick_import_drafts(find_import_sources(), from, names);
    if (drafts.empty())
        return command_failure(ResultCode::none_found);
    auto dirs = resolve_program_dirs();
    if (!dirs)
        return command_failure(dirs.error());
    // Room is checked for all drafts at once, so an import that does not fit stores none of them
    // rather than some.
    if (auto room = check_program_room(programs, dirs->data, drafts.size()); !room)
        return command_failure(room.error());
    if (auto yes = confirm_programs(app, programs, drafts, lang); !yes)
        return command_failure(yes.error());
    auto views = add_programs(programs, *dirs, std::move(drafts));
    if (!views)
        return command_failure(views.error());
    write_debug_line("programs brought in: " + std::to_string(views->size()));
    Json out = Json::array();
    for (Json& view : *views)
        out.push_back(std::move(view));
    return out;
}

CommandResult desktop_program_remove(Programs& programs, const std::string& id)
{
    auto dirs = resolve_program_dirs();
    if (!dirs)
        return command_failure(dirs.error());
    // The first close stops a running instance before its entry disappears from the list.
    close_program_slot(programs, id);
    std::optional<ResultCode> failure;
    {
        std::lock_guard lock(programs.list_lock);
        std::vector<Program> list = load_programs(dirs->data);
        // Every entry with a matching id is removed; a count of zero means the id was not in the
        // list and gives `gone`.
        const std::size_t removed = std::erase_if(list, [&](const Program& p) { return program_id_matches(p, id); });
        if (removed == 0)
            failure = ResultCode::gone;
        else if (!save_programs(dirs->data, list))
            failure = ResultCode::save_failed;
    }
    // A call that found the program before the list was saved may have made a fresh slot
    // meanwhile; closing once more stops whatever it started.
    close_program_slot(programs, id);
    if (failure)
        return command_failure(*failure);
    write_debug_line("program removed");
    // A null JSON value is the success result of removal.
    return nullptr;
}

}  // namespace qm::programs
