#pragma once
// Start-up: turns the process into the running application. It registers the platform services'
// handlers, creates the managed states and the dispatcher, builds the compiled-in configuration
// on a thread with an 8 MiB stack, and hands everything to the desktop framework, which builds
// the application, runs the set-up step once and then the event loop until the program ends.
//
// Threads: run_application and setup_app run on the main thread; the configuration is built on
// a thread of its own, joined before anything else happens.
//
// Ownership: a second start builds nothing; a start whose configuration fails frees what it
// built; a started application's shell and configuration are kept, reachable, until the process
// ends (detached workers may use them to the end).
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"
#include "desktop/application_plan.h"
#include "desktop/desktop.h"
#include "desktop/grants.h"

namespace qm {

struct ManagedStates;

inline constexpr std::string_view autostart_arg = "--autostart";
inline constexpr std::string_view menubar_arg = "--menubar";
// The stack of the configuration thread.
inline constexpr std::size_t config_thread_stack_bytes = 8388608;

// True when an argument after the program's own path is exactly "--autostart" (case-sensitive).
bool has_autostart_arg(const std::vector<std::string>& args);
// True when any argument, the program's own path included, is exactly "--menubar" (case-sensitive).
bool has_menubar_arg(const std::vector<std::string>& args);

// The capability "site": the windows "main" and "menubar", the program's own pages and the web
// application's origin, the allow permission of every command the manifest grants to "site" (in
// the manifest's order), then the event listen grants.
Capability build_site_capability();
// The capability "screen-banner": every window labelled "screen-banner-*", the program's own
// pages only, the allow permission of every command the manifest grants to "screen-banner".
Capability build_screen_banner_capability();
// Fails, naming the identifier, when a permission of the capability does not resolve in the
// configuration's manifests.
std::expected<void, std::string> check_capability(const config::CommandAuthority& authority,
                                                  const Capability& capability);

// Resolves a capability's permission identifiers through the configuration's manifests, for the
// desktop's grant table. The authority must outlive the resolver.
desktop::PermissionResolver permission_resolver(const config::CommandAuthority& authority);

// The set-up step: everything between building the application and its event loop, in order.
// A failure ends start-up. What the main page does not need comes after its first load (or a
// deadline, when no load ends), posted to the main thread: the checkpoint sweep, the companion
// window, unless something asked for it earlier, and the update timer.
std::expected<void, std::string> setup_app(Desktop& app, ManagedStates& states, const config::AppContext& context,
                                           const std::vector<std::string>& args);

// Builds the application from the plan and runs it: answers the exit code of the event loop, or
// the failure of the set-up step.
using ApplicationRunner = std::function<std::expected<int, std::string>(const ApplicationPlan&)>;

// The single-instance service, asked before anything is built: true when another instance of the
// program runs already and this start has handed its arguments to it (this process then ends
// with 0); false for the first instance, which keeps the claim for the application.
using SecondStartHandOver = std::function<bool(const std::vector<std::string>& args)>;

// Builds the compiled-in configuration; the program's own is config::build_app_context over the
// embedded page assets.
using ConfigBuilder = std::function<std::expected<config::AppContext, std::string>()>;
std::expected<config::AppContext, std::string> build_embedded_config();

// The whole start-up; answers the process's exit code. A second start hands its arguments over
// and answers 0 before it builds the shell or the configuration. A configuration that fails to
// build writes one line to standard error and answers 101; a failed set-up is the fatal fault
// "Quillomere starts". What a running application uses (the managed states, the dispatcher, the
// configuration) stays alive until the process ends.
int run_application(const std::vector<std::string>& args, const SecondStartHandOver& hand_over,
                    const ApplicationRunner& run, const ConfigBuilder& build_config = build_embedded_config);

// Runs the builder on a thread with an 8 MiB stack and waits for it; the failure text when
// building fails (also when it throws). The thread that cannot be started is the fatal fault
// "unable to create thread with 8MiB stack".
std::expected<config::AppContext, std::string> build_config_on_own_thread(const ConfigBuilder& build_config);

}  // namespace qm
