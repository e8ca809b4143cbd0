/*
 * Keeps the update status that pages read and runs at most one check at a time. begin_update_check
 * tests and sets checking under the status lock. check_for_update then hands run_update_check to
 * the app's runner, or to a detached thread. That task builds an updater, checks, downloads and
 * stores the package before it marks the status ready. The timer thread and the check command both
 * pass through begin_update_check. Installing first takes the stored package out of its lock, so a
 * second install finds nothing and answers not_ready.
 */
#include "updates/updates.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "config/app_context.h"
#include "config/build_settings.h"
#include "core/debug_log.h"
#include "core/json.h"
#include "core/url.h"
#include "platform/threads.h"

namespace qm::updates {
namespace {

using State = UpdateStatus::State;

// build_update_endpoint joins this path onto the app address, and the {{...}} placeholders stay as
// literal text in the result.
constexpr std::string_view endpoint_template = "/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}";

// One row per State, giving its two spellings: the lower-case word sent to pages and the
// capitalised name written to the debug log.
struct StateNames {
    const char* word;  // the JSON form's "state"
    const char* name;  // the debug text
};

// Indexed by State, in its order.
constexpr StateNames state_names[] = {
    {"idle", "Idle"},   {"checking", "Checking"}, {"latest", "Latest"}, {"downloading", "Downloading"},
    {"ready", "Ready"}, {"failed", "Failed"},
};

// Indexes by the enum's underlying value, so state_names needs exactly one row per State, in
// declaration order. A value outside the six would read past the array.
const StateNames& names_of(State state)
{
    return state_names[static_cast<std::size_t>(state)];
}

// Only these two states carry a version. to_json and debug_text add it only here, and ignore
// status.version in every other state even when it is set.
bool has_version(State state)
{
    return state == State::downloading || state == State::ready;
}

// A text in double quotes with the escapes of a quoted string: \" \\ \t \r \n \0, and \u{..}
// (lower-case hexadecimal) for the other control characters, C1 ones included.
std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    auto hex_escape = [&out](unsigned value) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", value);
        out += buf;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            hex_escape(c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
                   && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            hex_escape(static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Returns true only when the task was handed off. An empty runner falls back to a detached thread
// named qm-update, and check_for_update relies on false to undo checking.
bool run_task(const std::function<bool(std::function<void()>)>& runner, std::function<void()> task)
{
    if (runner)
        return runner(std::move(task));
    return platform::start_detached_thread("qm-update", std::move(task)).has_value();
}

}  // namespace

// The "state" member is set before "version", so the ordered JSON keeps that member order.
Json to_json(const UpdateStatus& status)
{
    Json json = Json::object();
    json["state"] = names_of(status.state).word;
    if (has_version(status.state))
        json["version"] = status.version;
    return json;
}

std::string debug_text(const UpdateStatus& status)
{
    std::string text = names_of(status.state).name;
    if (has_version(status.state))
        text += " { version: " + debug_quoted(status.version) + " }";
    return text;
}

// transport is left default-constructed; everything else comes from the arguments or the build's
// constants.
UpdateApp program_update_app(UpdaterSettings settings, std::function<void()> end_program,
                             std::function<bool(std::function<void()>)> run_task)
{
    UpdateApp app;
    app.settings = std::move(settings);
    app.app_url = std::string(build::app_url);
    app.current_version = std::string(config::app_version_text);
    app.end_program = std::move(end_program);
    app.run_task = std::move(run_task);
    return app;
}

// Both a failed parse and a failed join give the same "a path" error text.
std::expected<std::string, std::string> build_update_endpoint(const std::string& app_url)
{
    auto base = url::parse_url(app_url);
    if (!base)
        return std::unexpected("a path");
    auto endpoint = url::join_url(*base, endpoint_template);
    if (!endpoint)
        return std::unexpected("a path");
    return endpoint->href();
}

std::expected<Updater, std::string> build_updater(const UpdateApp& app)
{
    auto endpoint = build_update_endpoint(app.app_url);
    if (!endpoint)
        return std::unexpected(endpoint.error());
    return UpdaterBuilder(app.settings, app.current_version)
        .endpoints({*endpoint})
        .transport(app.transport)
        .on_installer_started(app.end_program)
        .build();
}

// The test and the set happen within one hold of the status lock. When the timer and the command
// race, only one of them gets true. The final return is reached only for a value outside the enum.
bool begin_update_check(Updates& updates)
{
    auto status = updates.status.lock();
    switch (status->state) {
    case State::idle:
    case State::latest:
    case State::failed: *status = UpdateStatus::checking(); return true;
    case State::checking:
    case State::downloading:
    case State::ready: return false;
    }
    return false;
}

void set_update_status(Updates& updates, UpdateStatus status)
{
    // The log line is written before the lock is taken, so logging never runs while the status is
    // held.
    write_debug_line("update " + debug_text(status));
    *updates.status.lock() = std::move(status);
}

void run_update_check(const UpdateApp& app, Updates& updates)
{
    auto updater = build_updater(app);
    if (!updater) {
        write_debug_line("update check failed: " + updater.error());
        set_update_status(updates, UpdateStatus::failed());
        return;
    }
    // found holds either an error, an empty value (no newer version) or the update record.
    auto found = updater->check();
    if (!found) {
        write_debug_line("update check failed: " + found.error());
        set_update_status(updates, UpdateStatus::failed());
        return;
    }
    if (!*found) {
        set_update_status(updates, UpdateStatus::latest());
        return;
    }
    UpdateRecord record = std::move(**found);
    // Copied out because record is moved into the downloaded slot before the ready status is set.
    std::string version = record.version;
    set_update_status(updates, UpdateStatus::downloading(version));

    auto bytes = updater->download(record);
    if (!bytes) {
        write_debug_line("update download failed: " + bytes.error());
        set_update_status(updates, UpdateStatus::failed());
        return;
    }
    // The package is stored before the status says ready, so a page that sees ready finds it.
    *updates.downloaded.lock() = DownloadedUpdate{std::move(record), std::move(*bytes)};
    set_update_status(updates, UpdateStatus::ready(std::move(version)));
}

void check_for_update(UpdateApp app, std::shared_ptr<Updates> updates)
{
    // Copied out before the lambda's init-capture moves app. The order in which the two arguments
    // are evaluated is unspecified, so reading app.run_task inside the call could see a moved-from
    // app.
    auto runner = app.run_task;
    // A separate copy goes into the task, so `updates` stays valid for the failure path below.
    auto task_updates = updates;
    bool started = run_task(runner, [app = std::move(app), updates = std::move(task_updates)] {
        try {
            run_update_check(app, *updates);
        } catch (const OneLockFault&) {
            // A holder of one of the locks failed: this task ends here, the program goes on.
        } catch (const std::exception& e) {
            // Whatever went wrong, the status must not stay at checking or downloading, which
            // would refuse every later check.
            write_debug_line(std::string("update check failed: ") + e.what());
            // Setting failed takes the status lock and can itself throw OneLockFault, which the
            // outer handler would not catch.
            try {
                set_update_status(*updates, UpdateStatus::failed());
            } catch (const OneLockFault&) {
            }
        }
    });
    // Either the runner refused the task, or no thread could be started.
    if (!started) {
        // The check never ran; leave checking so that a later check may begin.
        write_debug_line("update check failed: no worker to run the check");
        set_update_status(*updates, UpdateStatus::failed());
    }
}

// A private mutex and condition variable exist only so the wait can be woken by stop. The
// predicate is always false, so the wait returns on the deadline or on a stop request, and the
// stop check tells the two apart.
void run_update_timer(const UpdateApp& app, const std::shared_ptr<Updates>& updates,
                      std::chrono::milliseconds first_delay, std::chrono::milliseconds interval, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    auto next = std::chrono::steady_clock::now() + first_delay;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (wake.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested())
                return;
        }
        try {
            // If a check is still running, begin_update_check returns false and that tick is
            // skipped. check_for_update does not wait, so the next tick is not delayed.
            if (begin_update_check(*updates))
                check_for_update(app, updates);
        } catch (const OneLockFault&) {
            return;  // the status lock's holder failed: this thread ends
        }
        // The deadline advances from the previous one rather than from now, so attempts fall at
        // first_delay + k × interval. If the thread runs late, a past deadline makes the next wait
        // return at once.
        next += interval;
    }
}

void start_update_timer(UpdateApp app, std::shared_ptr<Updates> updates)
{
    const auto timer = [app = std::move(app), updates = std::move(updates)] {
        // A default-constructed stop_token can never be stopped, so this thread ends only on
        // OneLockFault or when the process exits.
        run_update_timer(app, updates, std::chrono::seconds(build::update_first_delay_s),
                         std::chrono::seconds(build::update_interval_s), std::stop_token());
    };
    if (!platform::start_detached_thread("qm-update-timer", timer))
        write_debug_line("update timer not started: no thread");
}

// The status is read after the task is started, so it is usually checking, unless the task has
// already moved it on.
CommandResult desktop_update_check(const UpdateApp& app, const std::shared_ptr<Updates>& updates)
{
    if (begin_update_check(*updates))
        check_for_update(app, updates);
    return to_json(updates->current_status());
}

CommandResult desktop_update_install(const UpdateApp& app, Updates& updates)
{
    std::optional<DownloadedUpdate> update;
    // Swapping empties the slot in one lock hold. Two racing installs cannot both get the package,
    // and the package is not put back after a failure.
    updates.downloaded.lock()->swap(update);
    if (!update)
        return command_failure("not_ready");
    write_debug_line("installing " + update->record.version);

    auto updater = build_updater(app);
    // A failed updater build becomes an install error, so both failures take the same path below.
    auto installed = updater ? updater->install(update->record, update->bytes)
                             : std::expected<void, std::string>(std::unexpected(updater.error()));
    // On success the reply is an empty Json; ending the program is left to the end_program hook
    // given to build_updater.
    if (installed)
        return Json();
    write_debug_line("install failed: " + installed.error());
    *updates.status.lock() = UpdateStatus::failed();
    return command_failure(installed.error());
}

}  // namespace qm::updates
