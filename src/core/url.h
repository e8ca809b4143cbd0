#pragma once
// URLs as browsers read them: the URL standard's parser and serializer for special schemes
// (http, https, ws, wss, ftp, file) and for any other scheme (our deep links, our local pages),
// origins, joining a reference onto a base, and form-encoded queries. Also the web application's
// own address and the same-origin test against it.
// Pure functions over values; safe on any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::url {

// A parsed URL. Every component is kept in its serialized (percent-encoded) form.
struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialized host: "example.com", "1.2.3.4", "[::1]", or "" (empty host)
    std::optional<std::uint16_t> port;  // set only when given and not the scheme's default
    std::vector<std::string> path_segments;  // the path of a hierarchical URL, one item per segment
    std::optional<std::string> opaque_path;  // the path of a URL such as "about:blank" or "mailto:x"
    std::optional<std::string> query;  // without its "?"
    std::optional<std::string> fragment;  // without its "#"

    bool is_special() const;
    // The whole URL as text (the URL standard's serializer).
    std::string href() const;
    // The path as text: "/a/b" for a hierarchical URL, the opaque path otherwise.
    std::string path() const;
    // The explicit port, else the scheme's default port, else none.
    std::optional<std::uint16_t> port_or_default() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// The origin of a URL with a tuple origin. Opaque origins (data:, about:, file:, schemes we
// don't know) have no Origin value at all, so two of them are never equal.
struct Origin {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;  // the effective port (explicit or the scheme's default)

    // "https://example.com", with ":port" only when it is not the scheme's default.
    std::string serialize() const;
    friend bool operator==(const Origin&, const Origin&) = default;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Parses an absolute URL, or a reference resolved against base when one is given. The failure
// text says what was wrong ("relative URL without a base", "invalid port number", ...).
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);
// Resolves a reference (for example "/menubar" or "../x?y") against base.
[[nodiscard]] std::expected<Url, std::string> join_url(const Url& base, std::string_view reference);

std::optional<std::uint16_t> default_port(std::string_view scheme);
std::optional<Origin> url_origin(const Url& url);
bool same_origin(const Url& a, const Url& b);

// Form-encoded queries (application/x-www-form-urlencoded): names and values decoded, in order,
// empty pieces skipped, repeated names kept. Invalid UTF-8 after decoding becomes U+FFFD.
QueryPairs read_form_query(std::string_view query);
std::string write_form_query(const QueryPairs& pairs);
// Appends the pairs to the URL's query ("&" between the old query and the new pairs).
void append_query_pairs(Url& url, const QueryPairs& pairs);
// Decodes %XX escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// The web application's address (the build setting), parsed. The setting is checked when the
// program is built; should it still not parse, the program stops with "QM_APP_URL is an address".
const Url& parse_app_url();
// The web application's origin as text, e.g. "https://quillomere.com".
std::string app_origin_text();
// True when the URL has the web application's origin: same scheme, host and port, a missing port
// counting as the scheme's default. A URL with an opaque origin is never the same.
bool check_same_origin(const Url& url);

// The schemes whose links the program hands to the system's handlers: http, https, mailto, tel.
bool is_system_handled_scheme(std::string_view scheme);

}  // namespace qm::url
