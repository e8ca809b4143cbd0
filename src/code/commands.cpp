/*
 * Turns the page's coding commands into work on the shared Code state. A call's signature is
 * verified first, then its ids, tool and folder are checked, the call is registered so it can be
 * stopped, a session claim is taken when its tool needs one, and the tool runs with its output
 * streamed back as "code-out" events. Picking, listing and forgetting folders read or change the
 * saved folder list under code.folders_lock, and a change to the list emits "code-folders". The
 * checkpoint sweep runs on a detached thread of its own.
 */
#include "code/commands.h"

#include <exception>
#include <memory>

#include "code/calls.h"
#include "code/check/checkpoints.h"
#include "code/folders.h"
#include "code/tools.h"
#include "config/build_settings.h"
#include "core/debug_log.h"
#include "core/guarded.h"
#include "desktop/ask_user.h"
#include "desktop/desktop.h"
#include "platform/paths.h"
#include "platform/threads.h"

namespace qm::code {

namespace fs = std::filesystem;

namespace {

// Everything a call's tool needs, checked; or the reply that ends the call before its tool.
CodeResult<Json> run_checked_call(Desktop& app, Code& code, const fs::path& data_dir, const CodeCall& call)
{
    // Every id and the tool name are checked before anything is loaded or registered; any
    // ill-formed one ends the call as bad_call.
    if (!check_call_id(call.id) || !check_session_id(call.session) || !check_folder_id(call.folder)
        || !is_tool_name(call.tool))
        return command_failed(ResultCode::bad_call);
    std::vector<Folder> folders = load_folders(data_dir);
    // The call names its folder by id only, and that id must be one of the saved folders.
    auto folder = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.id == call.folder; });
    if (folder == folders.end())
        return failure(ResultCode::coding_folder_unknown);

    // A registration that is already stopped ends the call as coding_stopped before its tool runs.
    CallGuard registration = register_code_call(code, call.id, call.folder);
    if (registration.stopped())
        return failure(ResultCode::coding_stopped);
    const bool claims = tool_claims_session(call.tool);
    // Only tools that claim a session take a claim; when the claim cannot be had, the call ends as
    // busy and its tool never runs.
    std::optional<SessionGuard> claim = claims ? claim_run_session(code, call.session) : std::optional<SessionGuard>();
    if (claims && !claim)
        return command_failed(ResultCode::busy);

    // The shell set on the Code state takes the place of the default one.
    CommandShell shell = code.shell ? *code.shell : default_shell();
    // Each piece of output becomes one "code-out" event tagged with the call's id, so the page can
    // tell calls apart. app is captured by reference, so the sink is only used while this call
    // runs.
    OutputSink output = [&app, id = call.id](std::string_view piece) {
        Json event = Json::object();
        event["id"] = id;
        event["text"] = std::string(piece);
        app.emit_event("code-out", event);
    };
    // The outcome starts as crashed, so a tool that throws still gets a reply; the exception's
    // text goes to the debug log, never into the reply.
    CodeResult<Json> outcome = command_failed(ResultCode::crashed);
    try {
        outcome =
            run_code_tool(data_dir, *folder, call.session, call.tool, call.args, shell, registration.stop(), output);
    } catch (const std::exception& e) {
        write_debug_line(std::string("code call crashed: ") + e.what());
    } catch (...) {
        write_debug_line("code call crashed");
    }
    // The claim goes first, then the registration.
    if (claim)
        claim->release();
    registration.release();
    return outcome;
}

}  // namespace

CommandResult desktop_code_call(Desktop& app, Code& code, const std::string& payload, const std::string& sig)
{
    auto data_dir = platform::resolve_app_data_dir();
    if (!data_dir)
        return command_failure(data_dir.error());
    std::string key = choose_verification_key(build::app_url);
    // The signature is checked with a key chosen for the app's server address and against the
    // current clock, before any field of the call is used.
    auto call = read_signed_code_call(code, key, payload, sig, read_clock_ms());
    if (!call) {
        write_debug_line("code call refused: not signed by the server");
        return build_code_reply(failure(ResultCode::coding_app_refused));
    }
    Json reply = build_code_reply(run_checked_call(app, code, *data_dir, *call));
    // The log line names the tool only when it is a known tool name, and gives the reply's code or
    // "ok", so no unchecked text from the call reaches the log.
    std::string tool = is_tool_name(call->tool) ? call->tool : "?";
    std::string result = reply.contains("code") ? reply["code"].get<std::string>() : "ok";
    write_debug_line("code call " + tool + ": " + result);
    return reply;
}

CommandResult desktop_code_stop(Code& code, const std::string& id)
{
    return stop_code_call(code, id);
}

CommandResult desktop_code_pick(Desktop& app, Code& code, const std::optional<std::string>& lang)
{
    // Only one pick at a time: a second pick while a dialog is open answers busy.
    auto picking = code.pick_lock.try_enter();
    if (!picking)
        return command_failure(to_string(ResultCode::busy));
    auto data_dir = platform::resolve_app_data_dir();
    if (!data_dir)
        return command_failure(data_dir.error());
    FolderDialog dialog;
    if (lang)
        dialog.title = folder_dialog_title(*lang);
    auto picked = ask_folder_and_wait(app, std::move(dialog));
    // A dialog that returns no path, or an empty one, counts as cancelled and answers null.
    if (!picked || picked->empty()) {
        write_debug_line("code pick: cancelled");
        return Json(nullptr);
    }
    // The lock is held across add_folder, so reading, changing and saving the list cannot
    // interleave with a listing or a forget.
    std::lock_guard file(code.folders_lock);
    auto added = add_folder(*data_dir, *picked);
    if (!added)
        return command_failure(to_string(added.error()));
    write_debug_line(std::string("code pick: ") + (added->added ? "added" : "known"));
    // add_folder may find the folder already saved; only a newly added one emits "code-folders".
    if (added->added)
        app.emit_event("code-folders", nullptr);
    return folder_view(added->folder);
}

CommandResult desktop_code_folders(Code& code)
{
    auto data_dir = platform::resolve_app_data_dir();
    if (!data_dir)
        return command_failure(data_dir.error());
    std::lock_guard file(code.folders_lock);
    Json views = Json::array();
    for (const Folder& folder : load_folders(*data_dir))
        views.push_back(folder_view(folder));
    return views;
}

CommandResult desktop_code_forget(Desktop& app, Code& code, const std::string& id)
{
    auto data_dir = platform::resolve_app_data_dir();
    if (!data_dir)
        return command_failure(data_dir.error());
    // An ill-formed id answers false, the same as an id that is not saved.
    if (!check_folder_id(id))
        return false;
    {
        std::lock_guard file(code.folders_lock);
        auto removed = remove_folder(*data_dir, id);
        if (!removed)
            return command_failure(to_string(removed.error()));
        if (!*removed)
            return false;
        // Still under the lock and only after the folder has left the list, its running calls are
        // stopped and its checkpoints are dropped.
        stop_folder_calls(code, id);
        forget_folder_checkpoints(*data_dir / checkpoint_store_name, id);
    }
    write_debug_line("code forget: removed");
    app.emit_event("code-folders", nullptr);
    return true;
}

void spawn_checkpoint_cleanup()
{
    auto data_dir = platform::resolve_app_data_dir();
    if (!data_dir)
        return;
    // A sweep thread that cannot be started ends the program.
    if (!platform::start_detached_thread("qm-ckpt-sweep", [dir = std::move(*data_dir)] { run_checkpoint_sweep(dir); }))
        end_program_for_fault("failed to spawn thread");
}

}  // namespace qm::code
