#pragma once
// The driven browser's profile folder, the DevTools endpoint it publishes there, and the start
// sequence: find the executable, make the folder, use a browser that already runs on the
// profile or start one and wait for its endpoint. Blocking functions for workers (file reads, a
// port probe of up to 300 ms, the start wait of up to 20 s); no state of their own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::browser {

// The application data folder joined with "browser", or the resolver's failure text. Creates
// nothing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_profile_dir();

inline constexpr std::string_view endpoint_file_name = "DevToolsActivePort";

struct DevtoolsEndpoint {
    std::uint16_t port = 0;
    std::string path;  // begins with "/devtools/browser/"
    friend bool operator==(const DevtoolsEndpoint&, const DevtoolsEndpoint&) = default;
};

// The endpoint file's text read by its rules: line 1 a port (white space around it and one
// leading "+" allowed, at most 65535), line 2 a path beginning with "/devtools/browser/".
std::optional<DevtoolsEndpoint> parse_devtools_endpoint(std::string_view text);

// "ws://127.0.0.1:{port}{path}".
std::string endpoint_url(const DevtoolsEndpoint& endpoint);

// The endpoint URL of a browser running on this profile that accepts connections, or none
// (file missing or malformed, or nothing accepting on its port within the probe limit).
std::optional<std::string>
read_devtools_endpoint(const std::filesystem::path& profile,
                       std::chrono::milliseconds probe_limit = std::chrono::milliseconds(300));

// The browser's arguments after the executable, one element each.
std::vector<std::string> browser_arguments(const std::filesystem::path& profile);

// Limits of the start sequence (tests shorten them).
struct StartLimits {
    std::chrono::milliseconds endpoint_wait{20000};
    std::chrono::milliseconds poll{200};
};

// What the start sequence found: the endpoint URL, and whether it came from a browser that was
// already running (read from disk) rather than one started just now.
struct StartedBrowser {
    std::string url;
    bool from_disk = false;
};

enum class UseRunning { yes, no };

// The start sequence: "no_browser" when no executable is found or no endpoint shows within the
// wait after the start, "profile: <why>" when the folder cannot be made, "start: <why>" when the
// executable cannot be started. With UseRunning::no a browser that the endpoint file names is
// not used: the file is deleted and a browser started.
[[nodiscard]] std::expected<StartedBrowser, std::string>
start_browser(const std::filesystem::path& profile, UseRunning use_running = UseRunning::yes, StartLimits limits = {});

}  // namespace qm::browser
