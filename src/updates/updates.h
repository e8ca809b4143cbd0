#pragma once
// Update checks, downloads and installs as the program runs them: the `UpdateStatus` the pages
// follow, the `Updates` state, the check task, the update timer and the two command bodies.
// The work on the wire and on the package is the updater service's (updates/updater.h).
//
// Threads: `Updates` is shared by all threads (hold it by shared_ptr; tasks keep a copy). Its two
// locks are never held together and never across a wait. The command bodies run on the main
// thread; the check task runs on a worker; the timer on a thread of its own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_result.h"
#include "core/guarded.h"
#include "updates/updater.h"

namespace qm::updates {

struct UpdateStatus {
    enum class State { idle, checking, latest, downloading, ready, failed };
    State state = State::idle;
    std::string version;  // for downloading and ready only

    static UpdateStatus idle() { return {State::idle, {}}; }
    static UpdateStatus checking() { return {State::checking, {}}; }
    static UpdateStatus latest() { return {State::latest, {}}; }
    static UpdateStatus downloading(std::string v) { return {State::downloading, std::move(v)}; }
    static UpdateStatus ready(std::string v) { return {State::ready, std::move(v)}; }
    static UpdateStatus failed() { return {State::failed, {}}; }

    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// {"state":"ready","version":"1.2.3"}: "state" first, "version" for downloading and ready only.
nlohmann::ordered_json to_json(const UpdateStatus& status);
// The form of the log line "update {}": `Latest`, `Ready { version: "1.2.3" }`.
std::string debug_text(const UpdateStatus& status);

struct DownloadedUpdate {
    UpdateRecord record;
    std::vector<std::uint8_t> bytes;
};

// The managed state: the downloaded update and the status, each behind its own lock.
struct Updates {
    Guarded<std::optional<DownloadedUpdate>> downloaded;
    Guarded<UpdateStatus> status;

    UpdateStatus current_status()
    {
        return status.with([](UpdateStatus& s) { return s; });
    }
};

// What the update code needs of the application.
struct UpdateApp {
    UpdaterSettings settings;
    std::string app_url;  // the web application's address
    std::string current_version;  // the running version
    UpdaterTransport transport;
    // Ends the program with exit code 0 once the installer runs.
    std::function<void()> end_program;
    // Runs a task on the async runtime, false when it could not; empty starts a detached thread.
    std::function<bool(std::function<void()>)> run_task;
};

// The program's own UpdateApp: the build's web application address, the running version and the
// configuration's updater settings, with the system's certificates and the default time limits.
UpdateApp program_update_app(UpdaterSettings settings, std::function<void()> end_program,
                             std::function<bool(std::function<void()>)> run_task);

// The update endpoint on the web application's address; the placeholders stay for the service
// to fill. Fails with "a path" when the address takes no path.
[[nodiscard]] std::expected<std::string, std::string> build_update_endpoint(const std::string& app_url);
[[nodiscard]] std::expected<Updater, std::string> build_updater(const UpdateApp& app);

// A test and set: true when the status was idle, latest or failed and is now checking.
bool begin_update_check(Updates& updates);
// Writes "update {}" and then replaces the status.
void set_update_status(Updates& updates, UpdateStatus status);

// Starts the check task on the async runtime and does not wait for it. The caller has set
// checking through begin_update_check.
void check_for_update(UpdateApp app, std::shared_ptr<Updates> updates);
// The check task's body: build, check, download, keep, each step setting the status.
void run_update_check(const UpdateApp& app, Updates& updates);

// The update timer's body: the first check after `first_delay`, then one every `interval`
// counted from the start of one attempt to the next. Returns only when stop is requested.
void run_update_timer(const UpdateApp& app, const std::shared_ptr<Updates>& updates,
                      std::chrono::milliseconds first_delay, std::chrono::milliseconds interval, std::stop_token stop);
// Starts the timer thread with the build's delays; the thread runs until the process ends.
void start_update_timer(UpdateApp app, std::shared_ptr<Updates> updates);

// The command bodies.
CommandResult desktop_update_check(const UpdateApp& app, const std::shared_ptr<Updates>& updates);
CommandResult desktop_update_install(const UpdateApp& app, Updates& updates);

}  // namespace qm::updates
