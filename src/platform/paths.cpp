#include "platform/paths.h"

#include <cstdlib>
#include <optional>

#include "config/build_settings.h"

namespace qm::platform {

namespace {

// An environment variable holding an absolute path; unset, empty or relative values are ignored,
// as the XDG base-directory rules say.
std::optional<std::filesystem::path> absolute_env_path(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

FolderResult xdg_folder(const char* variable, const char* below_home)
{
    if (auto path = absolute_env_path(variable))
        return *path;
    auto home = home_dir();
    if (!home)
        return home;
    return *home / below_home;
}

}  // namespace

FolderResult home_dir()
{
    if (auto path = absolute_env_path("HOME"))
        return *path;
    return std::unexpected(std::string(unknown_path));
}

FolderResult data_home()
{
    return xdg_folder("XDG_DATA_HOME", ".local/share");
}

FolderResult config_home()
{
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

FolderResult resolve_app_data_dir()
{
    auto base = data_home();
    if (!base)
        return base;
    return *base / std::string(qm::build::app_identifier);
}

FolderResult resolve_app_config_dir()
{
    // The configuration lives in the data folder, so the protections of the data folder cover it.
    return resolve_app_data_dir();
}

}  // namespace qm::platform
