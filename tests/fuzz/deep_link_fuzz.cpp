// Links handed over by the browser or a second start, as the sign-in reads them. A claim address
// is made only from a "quillomere-desktop://signin" link whose first ticket has the ticket's form,
// and then it is the web application's claim address carrying exactly that ticket, the verifier
// and the OS word.
#include "fuzz_support.h"

#include <algorithm>

#include "core/url.h"
#include "shell/sign_in.h"

namespace {

bool is_ticket_form(std::string_view text)
{
    return text.size() >= 16 && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                   || c == '_';
           });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto link = qm::url::parse_url(text);
    if (!link)
        return 0;
    const std::string verifier = "verifier-0123456789";
    auto claim = qm::build_claim_url(*link, verifier, "linux");
    if (!claim)
        return 0;

    QM_FUZZ_CHECK(link->scheme == "quillomere-desktop" && link->host == std::optional<std::string>("signin"));
    QM_FUZZ_CHECK(qm::url::check_same_origin(*claim));
    QM_FUZZ_CHECK(claim->path() == qm::claim_path);
    const auto sent = qm::url::read_form_query(link->query.value_or(""));
    const auto first_ticket =
        std::find_if(sent.begin(), sent.end(), [](const auto& pair) { return pair.first == "ticket"; });
    QM_FUZZ_CHECK(first_ticket != sent.end() && is_ticket_form(first_ticket->second));
    const qm::url::QueryPairs expected = {{"ticket", first_ticket->second}, {"verifier", verifier}, {"os", "linux"}};
    QM_FUZZ_CHECK(qm::url::read_form_query(claim->query.value_or("")) == expected);
    QM_FUZZ_CHECK(!claim->fragment.has_value());
    return 0;
}
