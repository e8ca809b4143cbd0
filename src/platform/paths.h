#pragma once
// The user's folders on this platform and the application's own folder. They read the
// environment afresh at every call and never create anything. Safe on any thread.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::platform {

// The failure text when a folder cannot be had.
inline constexpr std::string_view unknown_path = "unknown path";

using FolderResult = std::expected<std::filesystem::path, std::string>;

// The user's profile folder: $HOME (must be absolute).
[[nodiscard]] FolderResult home_dir();
// $XDG_DATA_HOME, or ~/.local/share when that is unset, empty or relative.
[[nodiscard]] FolderResult data_home();
// The "roaming application data" folder: $XDG_CONFIG_HOME, or ~/.config likewise.
[[nodiscard]] FolderResult config_home();

// The application's data folder and its configuration folder: one folder for both,
// data_home() joined with the application identifier of the build. "unknown path" when neither
// XDG_DATA_HOME nor HOME gives a folder. Neither creates or checks the folder.
[[nodiscard]] FolderResult resolve_app_data_dir();
[[nodiscard]] FolderResult resolve_app_config_dir();

}  // namespace qm::platform
