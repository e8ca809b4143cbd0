// A text frame from the driven browser, as the DevTools link reads it: any text is a reply, a
// dialog to answer or nothing, and what was read, written again as the browser would write it,
// reads the same.
#include "fuzz_support.h"

#include <variant>

#include "browser/devtools.h"
#include "core/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qm::browser;
    const DevtoolsMessage message = read_devtools_message(std::string_view(reinterpret_cast<const char*>(data), size));
    if (const auto* reply = std::get_if<DevtoolsReply>(&message)) {
        qm::Json again = qm::Json::object();
        again["id"] = reply->id;
        if (reply->outcome)
            again["result"] = *reply->outcome;
        else
            again["error"] = qm::Json{{"message", reply->outcome.error()}};
        const DevtoolsMessage reread = read_devtools_message(qm::json::write_compact(again));
        const auto* second = std::get_if<DevtoolsReply>(&reread);
        QM_FUZZ_CHECK(second && second->id == reply->id && second->outcome == reply->outcome);
    } else if (const auto* dialog = std::get_if<DevtoolsDialog>(&message)) {
        qm::Json again = qm::Json::object();
        again["method"] = "Page.javascriptDialogOpening";
        again["params"] = qm::Json{{"type", dialog->accept ? "beforeunload" : "alert"}};
        if (dialog->session)
            again["sessionId"] = *dialog->session;
        const DevtoolsMessage reread = read_devtools_message(qm::json::write_compact(again));
        const auto* second = std::get_if<DevtoolsDialog>(&reread);
        QM_FUZZ_CHECK(second && second->session == dialog->session && second->accept == dialog->accept);
    }
    return 0;
}
