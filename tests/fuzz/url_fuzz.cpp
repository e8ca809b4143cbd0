// The URL parser, joining, origins and form queries. The first byte picks what runs: a URL
// alone, or a base and a reference (separated by a zero byte), or a form query. A URL the parser
// accepts must parse again from its own text to the same text, and its origin must survive the
// same trip.
#include "fuzz_support.h"

#include "core/url.h"
#include "core/utf8.h"

namespace {

using qm::url::Url;

void check_serialised(const Url& url)
{
    const std::string href = url.href();
    auto again = qm::url::parse_url(href);
    QM_FUZZ_CHECK(again.has_value());
    QM_FUZZ_CHECK(again->href() == href);
    QM_FUZZ_CHECK(qm::is_valid_utf8(href));

    const auto origin = qm::url::url_origin(url);
    QM_FUZZ_CHECK(qm::url::same_origin(url, url) == origin.has_value());
    QM_FUZZ_CHECK(qm::url::same_origin(url, *again) == origin.has_value());
    if (origin) {
        auto from_origin = qm::url::parse_url(origin->serialize());
        QM_FUZZ_CHECK(from_origin.has_value());
        QM_FUZZ_CHECK(qm::url::url_origin(*from_origin) == origin);
    }
    (void)qm::url::check_same_origin(url);
}

void check_form_query(std::string_view query)
{
    const qm::url::QueryPairs pairs = qm::url::read_form_query(query);
    for (const auto& [name, value] : pairs) {
        QM_FUZZ_CHECK(qm::is_valid_utf8(name));
        QM_FUZZ_CHECK(qm::is_valid_utf8(value));
    }
    // Written pairs read back as the same pairs, in order.
    QM_FUZZ_CHECK(qm::url::read_form_query(qm::url::write_form_query(pairs)) == pairs);

    auto url = qm::url::parse_url("https://example.com/p?x=1#f");
    QM_FUZZ_CHECK(url.has_value());
    qm::url::append_query_pairs(*url, pairs);
    check_serialised(*url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qm::fuzz::InputReader input(data, size);
    switch (input.byte() % 3) {
    case 0: {
        auto url = qm::url::parse_url(input.rest());
        if (url)
            check_serialised(*url);
        else
            QM_FUZZ_CHECK(!url.error().empty());
        break;
    }
    case 1: {
        const std::string_view base_text = input.part('\0');
        const std::string_view reference = input.rest();
        auto base = qm::url::parse_url(base_text);
        if (!base)
            break;
        auto joined = qm::url::join_url(*base, reference);
        if (joined)
            check_serialised(*joined);
        break;
    }
    default: {
        const std::string_view query = input.rest();
        (void)qm::url::percent_decode(query);
        check_form_query(query);
        break;
    }
    }
    return 0;
}
