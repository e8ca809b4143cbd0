// The ICE servers a page hands to a screen start, read as JSON the way the command's argument
// arrives. A list that passes holds only what the rules allow, in the normalised form, and passes
// again unchanged.
#include "fuzz_support.h"

#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "screen/start.h"

namespace {

using qm::Json;

bool is_clean(const std::string& text, bool spaces_allowed)
{
    for (char32_t c : qm::code_points(text)) {
        if (qm::is_control_char(c) || (!spaces_allowed && qm::is_white_space(c)))
            return false;
    }
    return true;
}

void check_normalised(const Json& servers)
{
    QM_FUZZ_CHECK(servers.is_array() && servers.size() <= 8);
    for (const Json& server : servers) {
        QM_FUZZ_CHECK(server.is_object());
        auto key = server.begin();
        QM_FUZZ_CHECK(key != server.end() && key.key() == "urls");
        const Json& urls = key.value();
        QM_FUZZ_CHECK(urls.is_array() && !urls.empty() && urls.size() <= 12);
        for (const Json& url : urls) {
            QM_FUZZ_CHECK(url.is_string());
            const std::string& text = url.get_ref<const std::string&>();
            QM_FUZZ_CHECK(text.size() <= 200);
            QM_FUZZ_CHECK(text.starts_with("stun:") || text.starts_with("turn:") || text.starts_with("turns:"));
            QM_FUZZ_CHECK(is_clean(text, false));
        }
        // Then "username" and "credential", in that order, when given.
        std::string last = "urls";
        for (++key; key != server.end(); ++key) {
            QM_FUZZ_CHECK((key.key() == "username" && last == "urls")
                          || (key.key() == "credential" && (last == "urls" || last == "username")));
            last = key.key();
            QM_FUZZ_CHECK(key.value().is_string());
            const std::string& secret = key.value().get_ref<const std::string&>();
            QM_FUZZ_CHECK(secret.size() <= 512 && is_clean(secret, true));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = qm::json::read_json(text);
    if (!value)
        return 0;
    const std::optional<Json> servers = qm::screen::check_ice_servers(*value);
    if (!servers)
        return 0;
    check_normalised(*servers);
    QM_FUZZ_CHECK(value->size() == servers->size());
    const std::optional<Json> again = qm::screen::check_ice_servers(*servers);
    QM_FUZZ_CHECK(again.has_value() && *again == *servers);
    return 0;
}
