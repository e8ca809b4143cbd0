// Browser control's failure texts, each listed once: the texts pages and logs have always seen.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser/errors.h"

using namespace qm::browser;

TEST(BrowserErrors, EveryErrorHasItsText)
{
    const std::vector<std::pair<BrowserError, std::string>> table = {
        {BrowserError::bad_session, "bad_session"},
        {BrowserError::no_browser, "no_browser"},
        {BrowserError::tab_closed, "tab_closed"},
        {BrowserError::too_many_tabs, "too_many_tabs"},
        {BrowserError::no_tab, "no_tab"},
        {BrowserError::browser_closed, "browser_closed"},
        {BrowserError::timeout, "timeout"},
        {BrowserError::reply_error, "error"},
        {BrowserError::page_error, "page_error"},
        {BrowserError::unreadable, "unreadable"},
        {BrowserError::not_openable, "not_openable"},
        {BrowserError::not_found, "not_found"},
        {BrowserError::not_a_key, "not_a_key"},
    };
    // The table holds every error, in declaration order, and no text twice.
    ASSERT_EQ(table.size(), static_cast<std::size_t>(BrowserError::not_a_key) + 1);
    std::set<std::string> texts;
    for (std::size_t n = 0; n < table.size(); ++n) {
        EXPECT_EQ(static_cast<std::size_t>(table[n].first), n);
        EXPECT_EQ(to_text(table[n].first), table[n].second);
        EXPECT_TRUE(texts.insert(table[n].second).second) << table[n].second;
    }
}

TEST(BrowserErrors, EveryStageWritesItsPrefix)
{
    const std::vector<std::pair<FailedStage, std::string>> table = {
        {FailedStage::connect, "connect: "},
        {FailedStage::profile, "profile: "},
        {FailedStage::start, "start: "},
        {FailedStage::navigate, "navigate: "},
    };
    ASSERT_EQ(table.size(), static_cast<std::size_t>(FailedStage::navigate) + 1);
    for (const auto& [stage, prefix] : table) {
        EXPECT_EQ(to_text(stage, "why"), prefix + "why");
        EXPECT_EQ(to_text(stage, ""), prefix);
    }
    EXPECT_EQ(to_text(FailedStage::connect, to_text(BrowserError::timeout)), "connect: timeout");
    EXPECT_EQ(failure(FailedStage::start, "No such file").error(), "start: No such file");
    EXPECT_EQ(failure(BrowserError::tab_closed).error(), "tab_closed");
}
