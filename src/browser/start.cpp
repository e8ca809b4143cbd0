/*
 * Starts or reuses the browser the DevTools link connects to. The browser is told to pick its own
 * debugging port and report it in a small file in the profile folder; read_devtools_endpoint reads
 * that file, checks that the port answers on loopback, and turns it into a websocket URL.
 * start_browser finds the executable, makes the profile folder, optionally reuses a running
 * browser, then spawns a new one and polls for the file until a limit passes.
 */
#include "browser/start.h"

#include <charconv>
#include <system_error>
#include <thread>

#include "browser/errors.h"
#include "browser/find_browser.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/loopback.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace qm::browser {

namespace {

// The endpoint file is two short lines; anything larger is not one.
constexpr std::uintmax_t max_endpoint_file_bytes = 4096;

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    // One leading plus is allowed, so "+9222" reads as 9222; any other sign or character fails.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so a long digit string stops at once instead of wrapping;
        // e.g. "70000" fails at its fifth digit.
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_profile_dir()
{
    auto data = platform::resolve_app_data_dir();
    if (!data)
        return std::unexpected(std::move(data.error()));
    return *data / "browser";
}

std::optional<DevtoolsEndpoint> parse_devtools_endpoint(std::string_view text)
{
    const auto first_end = text.find('\n');
    // The first line must end in a newline; the second need not, since npos makes substr take the
    // rest. E.g. "9222\n/devtools/browser/x" gives port 9222 and path "/devtools/browser/x".
    if (first_end == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(first_end + 1);
    const auto port = parse_port(trim_white_space(text.substr(0, first_end)));
    if (!port)
        return std::nullopt;
    std::string path = trim_white_space(rest.substr(0, rest.find('\n')));
    if (!path.starts_with("/devtools/browser/"))
        return std::nullopt;
    return DevtoolsEndpoint{*port, std::move(path)};
}

std::string endpoint_url(const DevtoolsEndpoint& endpoint)
{
    return "ws://127.0.0.1:" + std::to_string(endpoint.port) + endpoint.path;
}

std::optional<std::string> read_devtools_endpoint(const std::filesystem::path& profile,
                                                  std::chrono::milliseconds probe_limit)
{
    auto text = platform::read_regular_file(profile / endpoint_file_name, max_endpoint_file_bytes);
    if (!text)
        return std::nullopt;
    auto endpoint = parse_devtools_endpoint(*text);
    // A file left by a browser that has exited fails here when nothing answers on its port within
    // probe_limit.
    if (!endpoint || !platform::probe_loopback_port(endpoint->port, probe_limit))
        return std::nullopt;
    return endpoint_url(*endpoint);
}

std::vector<std::string> browser_arguments(const std::filesystem::path& profile)
{
    // Port 0 lets the browser choose a free port, which the code learns only from the endpoint
    // file.
    return {"--user-data-dir=" + profile.string(), "--remote-debugging-port=0", "--no-first-run",
            "--no-default-browser-check", "about:blank"};
}

std::expected<StartedBrowser, std::string> start_browser(const std::filesystem::path& profile, UseRunning use_running,
                                                         StartLimits limits)
{
    auto found = find_browser();
    if (!found)
        return failure(BrowserError::no_browser);
    std::error_code error;
    std::filesystem::create_directories(profile, error);
    if (error)
        return failure(FailedStage::profile, error.message());
    if (use_running == UseRunning::yes) {
        if (auto running = read_devtools_endpoint(profile))
            return StartedBrowser{std::move(*running), true};
    }
    // Removed before spawning, so the wait below does not take an earlier browser's endpoint for
    // the new one's; a failed removal is not reported.
    std::filesystem::remove(profile / endpoint_file_name, error);
    // Detached: the browser is not our child in any lasting sense and outlives the program. The
    // spawn layer gives it only standard streams on /dev/null, nothing else of ours.
    platform::SpawnOptions options;
    options.program = std::filesystem::absolute(found->path, error);
    options.args = browser_arguments(profile);
    auto started = platform::spawn_detached(options);
    if (!started)
        return failure(FailedStage::start, started.error().message);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (auto url = read_devtools_endpoint(profile))
            return StartedBrowser{std::move(*url), false};
        // The file is read before the time check, so one more read follows the limit; running out
        // gives no_browser while the spawned browser keeps running.
        if (std::chrono::steady_clock::now() - start > limits.endpoint_wait)
            return failure(BrowserError::no_browser);
        std::this_thread::sleep_for(limits.poll);
    }
}

}  // namespace qm::browser
