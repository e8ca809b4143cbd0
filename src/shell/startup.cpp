#include "shell/startup.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <pthread.h>

#include "code/commands.h"
#include "config/build_settings.h"
#include "config/manifest.h"
#include "core/debug_log.h"
#include "core/guarded.h"
#include "core/task_pool.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/dispatcher.h"
#include "shell/managed_states.h"
#include "shell/second_start.h"
#include "shell/shortcut.h"
#include "shell/sign_in.h"
#include "shell/system_commands.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "updates/updates.h"

namespace qm {

namespace {

// How long the later steps of set-up wait after the main page's first load, so that the page's
// own first work (its scripts, its first calls) comes before a second web view.
constexpr auto pause_after_main_page = std::chrono::seconds(2);
// When the later steps come at the latest, counted from set-up.
constexpr auto later_steps_deadline = std::chrono::seconds(10);

// The allow permissions of the commands the manifest grants through one capability, in the
// manifest's order.
std::vector<std::string> allow_permissions(config::GrantedBy granted_by)
{
    std::vector<std::string> permissions;
    for (const config::DesktopCommand& command : config::desktop_commands()) {
        if (command.granted_by == granted_by)
            permissions.push_back(config::allow_identifier(command.name));
    }
    return permissions;
}

bool has_exact_arg(const std::vector<std::string>& args, std::string_view wanted, std::size_t from)
{
    for (std::size_t i = from; i < args.size(); ++i) {
        if (args[i] == wanted)
            return true;
    }
    return false;
}

std::string one_line(std::string text)
{
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

// Handlers run on the main thread, under the desktop's event loop: a lock whose last holder
// failed ends the program there rather than unwinding into the framework.
template <class F> auto on_main_thread(F f)
{
    return [f = std::move(f)](auto&&... args) {
        return ending_program_on_lock_fault([&] { return f(std::forward<decltype(args)>(args)...); });
    };
}

std::optional<Image> window_icon_image(const config::AppContext& context)
{
    if (!context.default_window_icon)
        return std::nullopt;
    const config::IconImage& icon = *context.default_window_icon;
    return Image{Image::Format::rgba, icon.rgba, icon.width, icon.height};
}

TrayActions tray_actions(Desktop& app, ManagedStates& states)
{
    return TrayActions{
        [&app] { show_main_window(app); },
        [&app, &states] { toggle_companion_window(app, states); },
        [&app] { app.quit(0); },
    };
}

// The steps of set-up that the main page does not need, which would otherwise compete with its
// first load: the checkpoint sweep, the companion window (a second web view, with a renderer of
// its own) and the update timer. They run once, on the main thread: a pause after the main
// page's first load has ended, or after a deadline when no load ends (a resource that never
// arrives holds the load event back). Whatever asks for the companion before that makes it at
// once (ensure_companion_window).
void run_later_steps(Desktop& app, ManagedStates& states)
{
    // The coding tools' sweep of checkpoints older than 14 days, on a thread of its own.
    code::spawn_checkpoint_cleanup();
    // The companion, hidden. Made at set-up's end it would have failed set-up; made here, it
    // ends the program the same way.
    if (auto companion = ensure_companion_window(app, states); !companion)
        end_program_for_fault("Quillomere starts: " + one_line(companion.error()));
    // The update timer; an install ends the program with exit code 0.
    try {
        updates::start_update_timer(states.updater, states.updates);
    } catch (const std::system_error&) {
        // A background thread that cannot be started is fatal, not a failed set-up.
        end_program_for_fault("failed to spawn thread");
    }
}

// run_later_steps for set-up, at most once whichever of its moments comes first.
std::function<void()> later_steps_once(Desktop& app, ManagedStates& states)
{
    auto done = std::make_shared<bool>(false);
    return on_main_thread([&app, &states, done] {
        if (std::exchange(*done, true))
            return;
        run_later_steps(app, states);
    });
}

// Everything that lives as long as the process: the managed states, the workers and the
// dispatcher.
struct Shell {
    ManagedStates states;
    TaskPool pool;
    std::unique_ptr<Dispatcher> dispatcher;
};

// What started applications use until the process ends. Reachable from here and never
// destroyed: detached workers may still be using it while the process ends.
struct Running {
    std::unique_ptr<Shell> shell;
    std::unique_ptr<const config::AppContext> context;
};

Running& keep_running(Running running)
{
    static auto* kept = new std::vector<std::unique_ptr<Running>>();
    kept->push_back(std::make_unique<Running>(std::move(running)));
    return *kept->back();
}

// The platform services' handlers and the dispatcher, in start-up's order.
void register_services(Desktop& app, Shell& shell)
{
    ManagedStates& states = shell.states;
    // 1. Single instance: second starts.
    app.set_second_instance_handler(on_main_thread([&app, &states](std::vector<std::string> args) {
        on_second_instance(args,
                           SecondStartActions{
                               [&app] { show_main_window(app); },
                               [&app, &states] { toggle_companion_window(app, states); },
                           });
    }));
    // 2. Deep links: their scheme is registered by set-up.
    // 3.-6. Dialogs, opener, notifications and the window positioner are the desktop's own.
    // 7. Updater: set-up stores it with its settings from the configuration (step 14).
    // 8. Start at login: the desktop's, with the launch argument "--autostart".
    // 9. Global shortcut: the general handler; no shortcut is registered here.
    app.set_shortcut_handler(on_main_thread([&app, &states](const std::string& shortcut, ShortcutState state) {
        on_global_shortcut(shortcut, state, [&app, &states] { toggle_companion_window(app, states); });
    }));

    shell.dispatcher = std::make_unique<Dispatcher>(app, states, shell.pool);
    app.set_command_dispatcher(
        [dispatcher = shell.dispatcher.get()](Call& call) { return dispatcher->dispatch_command(call); });
}

struct ConfigJob {
    const ConfigBuilder* build;
    std::optional<std::expected<config::AppContext, std::string>> result;
};

void* build_config_entry(void* job_pointer)
{
    auto* job = static_cast<ConfigJob*>(job_pointer);
    try {
        job->result.emplace((*job->build)());
    } catch (const std::exception& e) {
        job->result.emplace(std::unexpected(std::string(e.what())));
    } catch (...) {
        job->result.emplace(std::unexpected(std::string("unknown failure")));
    }
    return nullptr;
}

}  // namespace

bool has_autostart_arg(const std::vector<std::string>& args)
{
    // The program's own path is never compared.
    return has_exact_arg(args, autostart_arg, 1);
}

bool has_menubar_arg(const std::vector<std::string>& args)
{
    return has_exact_arg(args, menubar_arg, 0);
}

Capability build_site_capability()
{
    Capability site;
    site.identifier = std::string(config::site_capability);
    site.windows = {std::string(main_window_label), std::string(companion_window_label)};
    site.local_pages = true;
    std::string origin(build::app_url);
    while (origin.ends_with('/'))
        origin.pop_back();
    site.remote_urls = {origin + "/*"};
    site.permissions = allow_permissions(config::GrantedBy::site);
    site.permissions.emplace_back(config::event_listen_permission);
    site.permissions.emplace_back(config::event_unlisten_permission);
    return site;
}

Capability build_screen_banner_capability()
{
    Capability banner;
    banner.identifier = std::string(config::screen_banner_capability);
    banner.windows = {"screen-banner-*"};
    banner.local_pages = true;
    banner.permissions = allow_permissions(config::GrantedBy::screen_banner);
    return banner;
}

std::expected<void, std::string> check_capability(const config::CommandAuthority& authority,
                                                  const Capability& capability)
{
    auto grant = authority.make_grant(capability.permissions);
    if (!grant)
        return std::unexpected("capability " + capability.identifier + ": " + grant.error());
    return {};
}

desktop::PermissionResolver permission_resolver(const config::CommandAuthority& authority)
{
    return [&authority](
               std::string_view identifier) -> std::expected<std::vector<desktop::ResolvedPermission>, std::string> {
        auto found = config::resolve_identifier(authority.manifests(), identifier);
        if (!found)
            return std::unexpected(found.error());
        std::vector<desktop::ResolvedPermission> resolved;
        for (const config::Permission* permission : *found)
            resolved.push_back({permission->allowed_commands, permission->denied_commands});
        return resolved;
    };
}

std::expected<void, std::string> setup_app(Desktop& app, ManagedStates& states, const config::AppContext& context,
                                           const std::vector<std::string>& args)
{
    // 1.-2. Started at login?
    const bool at_login = has_autostart_arg(args);
    write_debug_line("start " + std::string(config::app_version(context)) + (at_login ? " at login" : ""));

    // 3.-4. The grants: "site" for the web application's windows, "screen-banner" for the banner.
    for (const Capability& capability : {build_site_capability(), build_screen_banner_capability()}) {
        if (auto checked = check_capability(context.authority, capability); !checked)
            return checked;
        if (auto added = app.add_capability(capability); !added)
            return std::unexpected(added.error());
    }

    // 5. Deep links: the scheme registered with the system, then new links.
    auto links = register_deep_links(
        app, config::deep_link_schemes(context), on_main_thread([&app, &states](std::vector<std::string> urls) {
            handle_deep_links(states.pending, urls, [&app](const std::string& claim) { show_main_window(app, claim); });
        }));
    if (!links)
        return std::unexpected(links.error());

    // 6.-7. The tray icon "main" with its menu; Items holds the menu's three items.
    TrayActions actions = tray_actions(app, states);
    if (auto tray = build_tray(app, window_icon_image(context), actions); !tray)
        return std::unexpected(tray.error());

    // 8. The preferences; start at login is turned on once, on the first run.
    auto config_dir = platform::resolve_app_config_dir();
    if (!config_dir)
        return std::unexpected(config_dir.error());
    FirstRun first_run = apply_first_run(app, *config_dir);

    // 9. The main shortcut, when the preference wants it.
    ShortcutStatus status = first_run.shortcut ? register_main_shortcut(app) : ShortcutStatus::off;
    on_main_thread([&states, status] { *states.keys.lock() = status; })();

    // 14. (first half) The updater service with its settings from the configuration, for the
    // update commands: ready before any page can call.
    states.updater = updates::program_update_app(config::updater_settings(context).value_or(config::UpdaterSettings{}),
                                                 [&app] { app.quit(0); }, {});

    // 10., 12. and 14.: the checkpoint sweep, the companion window and the update timer come after
    // the main page's first load (run_later_steps).
    std::function<void()> later = later_steps_once(app, states);

    // 11. The main window, hidden when started at login.
    if (auto main_window =
            ensure_main_window(app, !at_login, [&app, later] { app.post_after(pause_after_main_page, later); });
        !main_window)
        return std::unexpected(main_window.error());
    app.post_after(later_steps_deadline, later);

    // 13. "--menubar" shows the companion, made now for it.
    if (has_menubar_arg(args))
        toggle_companion_window(app, states);
    return {};
}

std::expected<config::AppContext, std::string> build_embedded_config()
{
    return config::build_app_context(config::embedded_page_assets());
}

std::expected<config::AppContext, std::string> build_config_on_own_thread(const ConfigBuilder& build_config)
{
    ConfigJob job{&build_config, std::nullopt};
    pthread_attr_t attr;
    pthread_t thread;
    bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, config_thread_stack_bytes) == 0
        && pthread_create(&thread, &attr, build_config_entry, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started)
        end_program_for_fault("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

int run_application(const std::vector<std::string>& args, const SecondStartHandOver& hand_over,
                    const ApplicationRunner& run, const ConfigBuilder& build_config)
{
    // A reader that went away (a closed standard error, a debug pipe) must not end the program.
    platform::ignore_broken_pipe_signal();
    // A second start needs neither the shell nor the configuration.
    if (hand_over && hand_over(args))
        return 0;
    // The managed states before anything that could use them.
    auto shell = std::make_unique<Shell>();

    auto context = build_config_on_own_thread(build_config);
    if (!context) {
        std::fprintf(stderr, "the generated configuration failed while it was built: %s\n",
                     one_line(context.error()).c_str());
        return 101;
    }
    // Read by the desktop for as long as the process runs.
    Running& kept = keep_running({std::move(shell), std::make_unique<const config::AppContext>(std::move(*context))});
    Shell* app_shell = kept.shell.get();
    const config::AppContext* app_context = kept.context.get();

    ApplicationPlan plan;
    plan.context = app_context;
    plan.resolve_permission = permission_resolver(app_context->authority);
    plan.register_services = [app_shell](Desktop& app) { register_services(app, *app_shell); };
    plan.setup = [app_shell, app_context, args](Desktop& app) {
        return setup_app(app, app_shell->states, *app_context, args);
    };

    std::expected<int, std::string> ran = run(plan);
    if (!ran)
        end_program_for_fault("Quillomere starts: " + one_line(ran.error()));
    // No local program outlives the program by accident.
    platform::kill_all_children();
    return *ran;
}

}  // namespace qm
