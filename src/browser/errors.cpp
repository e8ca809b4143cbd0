/*
 * Turns the subsystem's failure enums into the texts callers receive; every failure text the
 * browser code makes itself is spelled here, so changing a case here changes what clients see.
 */
#include "browser/errors.h"

namespace qm::browser {

const char* to_text(BrowserError error)
{
    switch (error) {
    case BrowserError::bad_session: return "bad_session";
    case BrowserError::no_browser: return "no_browser";
    case BrowserError::tab_closed: return "tab_closed";
    case BrowserError::too_many_tabs: return "too_many_tabs";
    case BrowserError::no_tab: return "no_tab";
    case BrowserError::browser_closed: return "browser_closed";
    case BrowserError::timeout: return "timeout";
    // reply_error shares the text "error" with the fallback below, so the two give the same text.
    case BrowserError::reply_error: return "error";
    case BrowserError::page_error: return "page_error";
    case BrowserError::unreadable: return "unreadable";
    case BrowserError::not_openable: return "not_openable";
    case BrowserError::not_found: return "not_found";
    case BrowserError::not_a_key: return "not_a_key";
    }
    return "error";
}

std::string to_text(FailedStage stage, std::string_view why)
{
    // An out-of-range stage keeps this "connect" start; e.g. navigate with why "page_error" gives
    // "navigate: page_error".
    const char* name = "connect";
    switch (stage) {
    case FailedStage::connect: name = "connect"; break;
    case FailedStage::profile: name = "profile"; break;
    case FailedStage::start: name = "start"; break;
    case FailedStage::navigate: name = "navigate"; break;
    }
    std::string text = name;
    text += ": ";
    text += why;
    return text;
}

}  // namespace qm::browser
