#pragma once
// The banner window: a small always-on-top window at the top of the primary monitor whose local
// page tells the user that the phone controls this computer, offers a Stop button and holds the
// WebRTC connection. Its label alone passes the banner check of the four banner commands.
//
// Threads: everything here runs on the main thread, apart from is_banner_window (any thread) and
// check_sdp / screen_boot_script (pure).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

#include "desktop/desktop.h"
#include "screen/state.h"

namespace qm::screen {

inline constexpr std::string_view banner_label_prefix = "screen-banner-";
inline constexpr double banner_width = 400;
inline constexpr double banner_height = 104;
inline constexpr int banner_fps = 10;

// 3 to 65536 bytes, beginning "v=0", no NUL byte.
bool check_sdp(std::string_view sdp);

// The boot data handed to the banner page, compact, keys in order: id, sdp, iceServers, viewer,
// lang, stopKey, fps.
struct ScreenBoot {
    std::string id;
    std::string sdp;
    Json ice_servers = Json::array();
    std::string viewer;
    std::string lang;
    std::optional<std::string> stop_key;
};
// "window.__QM_SCREEN__ = {...};", written by the JSON writer.
std::string screen_boot_script(const ScreenBoot& boot);

// Only the program's own local page origin: the local scheme with the host "localhost".
bool guard_banner_navigation(std::string_view url);

// The outer top-left corner of the banner on a monitor: centred, 8 logical pixels below the top.
std::pair<int, int> banner_position(const Monitor& monitor);

// Opens the banner of the session (the label is stored in the state before the window exists);
// the framework's failure as text.
std::expected<void, std::string> open_screen_banner(Desktop& app, Screen& screen, const ScreenBoot& boot);

// The banner check: whether the window is the current banner (else the call is "not_banner").
bool is_banner_window(Screen& screen, std::string_view window);

}  // namespace qm::screen
