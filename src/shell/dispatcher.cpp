#include "shell/dispatcher.h"

#include <exception>
#include <unordered_map>

#include "browser/act.h"
#include "browser/commands.h"
#include "code/commands.h"
#include "core/debug_log.h"
#include "core/guarded.h"
#include "core/task_pool.h"
#include "programs/calls.h"
#include "programs/commands.h"
#include "programs/tools.h"
#include "screen/commands.h"
#include "shell/general_commands.h"
#include "shell/managed_states.h"
#include "shell/system_commands.h"
#include "updates/updates.h"

namespace qm {

namespace {

constexpr Runs at_once = Runs::at_once;
constexpr Runs task = Runs::task;

std::vector<CommandSpec> make_table()
{
    std::vector<CommandSpec> t;
    // Run at once on the main thread.
    t.push_back(command("desktop_os", at_once, [](CommandContext&) { return desktop_os(); }));
    t.push_back(command(
        "desktop_fit", at_once, [](CommandContext& c, double height) { return desktop_fit(c.app, height); },
        number("height")));
    t.push_back(command(
        "desktop_open", at_once, [](CommandContext& c, std::string path) { return desktop_open(c.app, path); },
        text("path")));
    t.push_back(command("desktop_hide", at_once, [](CommandContext& c) { return desktop_hide(c.app); }));
    t.push_back(command(
        "desktop_tray", at_once,
        [](CommandContext& c, Bytes png, std::string tip) { return desktop_tray(c.app, png, tip); }, byte_list("png"),
        text("tip")));
    t.push_back(command(
        "desktop_note", at_once,
        [](CommandContext& c, std::string title, std::string body) { return desktop_note(c.app, title, body); },
        text("title"), text("body")));
    t.push_back(command("desktop_quit", at_once, [](CommandContext& c) { return desktop_quit(c.app); }));
    t.push_back(command("desktop_info", at_once,
                        [](CommandContext& c) { return desktop_info(c.app, c.states.keys, *c.states.updates); }));
    t.push_back(command(
        "desktop_words", at_once,
        [](CommandContext& c, std::string open, std::string today, std::string quit) {
            return desktop_words(c.app, c.states.items, open, today, quit);
        },
        text("open"), text("today"), text("quit")));
    t.push_back(command(
        "desktop_set_login", at_once, [](CommandContext& c, bool on) { return desktop_set_login(c.app, on); },
        flag("on")));
    t.push_back(command("desktop_sign_in", at_once,
                        [](CommandContext& c) { return desktop_sign_in(c.app, c.states.pending); }));
    t.push_back(command(
        "desktop_set_shortcut", at_once,
        [](CommandContext& c, bool on) -> CommandResult {
            return to_string(desktop_set_shortcut(c.app, c.states.keys, on));
        },
        flag("on")));
    t.push_back(command("desktop_update_check", at_once, [](CommandContext& c) {
        return updates::desktop_update_check(c.states.updater, c.states.updates);
    }));
    t.push_back(command("desktop_update_install", at_once, [](CommandContext& c) {
        return updates::desktop_update_install(c.states.updater, *c.states.updates);
    }));
    t.push_back(command(
        "desktop_code_stop", at_once,
        [](CommandContext& c, std::string id) { return code::desktop_code_stop(c.states.code, id); }, text("id")));
    t.push_back(command(
        "desktop_screen_end", at_once,
        [](CommandContext& c, std::optional<std::string> id, std::optional<std::string> why) {
            return screen::desktop_screen_end(c.app, c.states.screen, id, why);
        },
        optional_text("id"), optional_text("why")));
    t.push_back(command("desktop_screen_disallow", at_once,
                        [](CommandContext& c) { return screen::desktop_screen_disallow(c.app, c.states.screen); }));
    t.push_back(command(
        "desktop_screen_state", at_once,
        [](CommandContext& c, std::optional<std::string> lang) {
            return screen::desktop_screen_state(c.states.screen, lang);
        },
        optional_text("lang")));
    t.push_back(command(
        "desktop_screen_answer", at_once,
        [](CommandContext& c, std::string id, std::optional<std::string> sdp) {
            return screen::desktop_screen_answer(c.states.screen, c.window, id, sdp);
        },
        text("id"), optional_text("sdp")));
    t.push_back(command(
        "desktop_screen_input", at_once,
        [](CommandContext& c, std::string id, std::string message) {
            return screen::desktop_screen_input(c.states.screen, c.window, id, message);
        },
        text("id"), text("message")));
    t.push_back(command(
        "desktop_screen_stop", at_once,
        [](CommandContext& c, std::string id, std::optional<std::string> why) {
            return screen::desktop_screen_stop(c.app, c.states.screen, c.window, id, why);
        },
        text("id"), optional_text("why")));
    // Tasks on the workers.
    t.push_back(command(
        "desktop_browser_look", task,
        [](CommandContext& c, std::string session, bool fresh) {
            return browser::desktop_browser_look(c.states.browsers, session, fresh);
        },
        text("session"), flag("fresh")));
    t.push_back(command(
        "desktop_browser_act", task,
        [](CommandContext& c, std::string session, browser::Act act) {
            return browser::desktop_browser_act(c.states.browsers, session, act);
        },
        text("session"), record<browser::Act>("act", browser::read_act)));
    t.push_back(command(
        "desktop_browser_front", task,
        [](CommandContext& c, std::string session) {
            return browser::desktop_browser_front(c.states.browsers, session);
        },
        text("session")));
    t.push_back(command(
        "desktop_browser_close", task,
        [](CommandContext& c, std::string session) {
            return browser::desktop_browser_close(c.states.browsers, session);
        },
        text("session")));
    t.push_back(command("desktop_programs", task,
                        [](CommandContext& c) { return programs::desktop_programs(c.states.programs); }));
    t.push_back(command(
        "desktop_program_add", task,
        [](CommandContext& c, programs::Draft draft, std::string lang) {
            return programs::desktop_program_add(c.app, c.states.programs, std::move(draft), lang);
        },
        record<programs::Draft>("draft", programs::parse_draft), text("lang")));
    t.push_back(command(
        "desktop_program_import", task,
        [](CommandContext& c, std::string from, std::vector<std::string> names, std::string lang) {
            return programs::desktop_program_import(c.app, c.states.programs, from, names, lang);
        },
        text("from"), text_list("names"), text("lang")));
    t.push_back(command(
        "desktop_program_remove", task,
        [](CommandContext& c, std::string id) { return programs::desktop_program_remove(c.states.programs, id); },
        text("id")));
    t.push_back(command(
        "desktop_program_tools", task,
        [](CommandContext& c, std::string id) { return programs::desktop_program_tools(c.states.programs, id); },
        text("id")));
    t.push_back(command(
        "desktop_program_call", task,
        [](CommandContext& c, std::string id, std::string tool, Json args) {
            return programs::desktop_program_call(c.states.programs, id, tool, std::move(args));
        },
        text("id"), text("tool"), value("args")));
    t.push_back(command(
        "desktop_code_call", task,
        [](CommandContext& c, std::string payload, std::string sig) {
            return code::desktop_code_call(c.app, c.states.code, payload, sig);
        },
        text("payload"), text("sig")));
    t.push_back(command(
        "desktop_code_forget", task,
        [](CommandContext& c, std::string id) { return code::desktop_code_forget(c.app, c.states.code, id); },
        text("id")));
    t.push_back(command("desktop_code_folders", task,
                        [](CommandContext& c) { return code::desktop_code_folders(c.states.code); }));
    t.push_back(command(
        "desktop_code_pick", task,
        [](CommandContext& c, std::optional<std::string> lang) {
            return code::desktop_code_pick(c.app, c.states.code, lang);
        },
        optional_text("lang")));
    t.push_back(command(
        "desktop_screen_frame_ready", task,
        [](CommandContext& c, std::string id) {
            return screen::desktop_screen_frame_ready(c.states.screen, c.window, id);
        },
        text("id")));
    t.push_back(command(
        "desktop_screen_start", task,
        [](CommandContext& c, std::string payload, std::string sig, Json ice_servers, std::optional<std::string> lang) {
            return screen::desktop_screen_start(c.app, c.states.screen, payload, sig, ice_servers, lang);
        },
        text("payload"), text("sig"), value("iceServers"), optional_text("lang")));
    t.push_back(command(
        "desktop_screen_allow", task,
        [](CommandContext& c, std::optional<std::string> lang) {
            return screen::desktop_screen_allow(c.app, c.states.screen, lang);
        },
        optional_text("lang")));
    return t;
}

// The rows with a body, by name. Lookup is exact: a name that differs in case is not known.
std::unordered_map<std::string_view, const CommandSpec*> built_commands(const std::vector<CommandSpec>& table)
{
    std::unordered_map<std::string_view, const CommandSpec*> map;
    for (const CommandSpec& spec : table) {
        if (spec.run)
            map.emplace(spec.name, &spec);
    }
    return map;
}

void answer(Reply& reply, CommandOutcome outcome)
{
    if (auto* json = std::get_if<CommandResult>(&outcome)) {
        if (*json)
            reply.resolve(std::move(**json));
        else
            reply.reject(std::move(json->error()));
        return;
    }
    auto& bytes = std::get<BinaryResult>(outcome);
    if (bytes)
        reply.resolve_bytes(std::move(*bytes));
    else
        reply.reject(std::move(bytes.error()));
}

// Reads the call's arguments and runs the command's body right here, on the calling thread,
// settling the call's reply. What the body throws is left to the caller.
void run_command(const CommandSpec& spec, CommandContext& context, Call& call)
{
    ArgSource source{spec.name, call.args};
    answer(call.reply, spec.run(context, source));
}

}  // namespace

const std::vector<CommandSpec>& command_table()
{
    static const std::vector<CommandSpec> table = make_table();
    return table;
}

Dispatcher::Dispatcher(Desktop& app, ManagedStates& states, TaskPool& pool, const std::vector<CommandSpec>& table)
    : m_app(app),
      m_states(states),
      m_pool(pool),
      m_commands(built_commands(table))
{}

bool Dispatcher::dispatch_command(Call& call)
{
    auto found = m_commands.find(call.command);
    if (found == m_commands.end())
        return false;
    const CommandSpec* spec = found->second;

    if (spec->runs == Runs::at_once) {
        CommandContext context{m_app, m_states, call.window_label};
        try {
            ending_program_on_lock_fault([&] { run_command(*spec, context, call); });
        } catch (const std::exception& e) {
            write_debug_line(std::string(spec->name) + " failed: " + e.what());
            call.reply.reject(std::string(unanswered_call_text));
        }
        return true;
    }

    // The task owns the whole call and settles its reply on the worker. The shared holder lets
    // a task that could not be started still settle its call here.
    auto owned = std::make_shared<Call>(std::move(call));
    bool started = m_pool.submit([spec, owned, app = &m_app, states = &m_states] {
        CommandContext context{*app, *states, owned->window_label};
        try {
            run_command(*spec, context, *owned);
        } catch (const OneLockFault& fault) {
            // The fault ends this task only.
            write_debug_line(std::string(spec->name) + " task ended: " + fault.what());
            owned->reply.reject(fault.what());
        } catch (const std::exception& e) {
            write_debug_line(std::string(spec->name) + " task ended: " + e.what());
            owned->reply.reject(std::string(unanswered_call_text));
        } catch (...) {
            write_debug_line(std::string(spec->name) + " task ended");
            owned->reply.reject(std::string(unanswered_call_text));
        }
    });
    if (!started)
        owned->reply.reject(std::string(unanswered_call_text));
    return true;
}

}  // namespace qm
