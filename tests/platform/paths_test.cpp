/*
 * Checks how the folder resolvers derive the app data, app config, roaming config and home folders
 * from HOME, XDG_DATA_HOME and XDG_CONFIG_HOME, and that resolving creates nothing on disk. Each
 * table row sets all three variables through scoped overrides, so whatever one row sets is undone
 * before the next row runs.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "platform/os.h"
#include "tests/support/test_support.h"

namespace qm::platform {
namespace {

TEST(Paths, FoldersFollowTheEnvironment)
{
    const std::string id(qm::build::app_identifier);
    struct Case {
        const char* name;
        std::optional<std::string> home, data, config;
        FolderResult app, roaming, profile;
    };
    // The error every resolver is expected to give when it cannot derive an absolute folder.
    const auto unknown = std::unexpected(std::string("unknown path"));
    // Example, the "empty and relative are ignored" row: XDG_DATA_HOME "" and XDG_CONFIG_HOME
    // "rel" are passed over, so the folders fall back to /h/.local/share/<id> and /h/.config; with
    // HOME "h" even those defaults are unknown.
    const Case cases[] = {
        {"all set", "/h", "/d", "/c", "/d/" + id, "/c", "/h"},
        {"defaults below home", "/h", std::nullopt, std::nullopt, "/h/.local/share/" + id, "/h/.config", "/h"},
        {"empty and relative are ignored", "/h", "", "rel", "/h/.local/share/" + id, "/h/.config", "/h"},
        {"no home but XDG set", std::nullopt, "/d", "/c", "/d/" + id, "/c", unknown},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, unknown, unknown, unknown},
        {"relative home", "h", std::nullopt, std::nullopt, unknown, unknown, unknown},
    };
    for (const auto& c : cases) {
        test::ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.data), config("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(resolve_app_data_dir(), c.app) << c.name;
        // The config folder is expected to be the very same path as the data folder in every row.
        EXPECT_EQ(resolve_app_config_dir(), c.app) << c.name;
        EXPECT_EQ(config_home(), c.roaming) << c.name;
        EXPECT_EQ(home_dir(), c.profile) << c.name;
    }
}

TEST(Paths, NothingIsCreated)
{
    test::TempHome home;
    auto dir = resolve_app_data_dir();
    ASSERT_TRUE(dir.has_value());
    // The app identifier is the last component, so the parent must be the data home the temporary
    // home sets up.
    EXPECT_EQ(dir->parent_path(), home.data_home());
    EXPECT_FALSE(std::filesystem::exists(*dir));
    EXPECT_EQ(os_word, "linux");
}

}  // namespace
}  // namespace qm::platform
