#pragma once
// One HTTPS GET through libcurl: the system's certificates, https only (also for redirects), a
// time limit for the whole request and a stall limit for a transfer that stops moving, and a cap
// on the body's size. Blocking; call it on a worker thread. Any thread; no shared state.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm::updates {

struct HttpsLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(15)};
    std::chrono::milliseconds total{0};  // zero: the whole request may take any time
    std::chrono::milliseconds stall{0};  // zero: no limit on a transfer that stops moving
    std::size_t max_body = 0;  // zero: no cap
};

struct HttpsReply {
    long status = 0;
    std::vector<std::uint8_t> body;
};

// Whether the address's scheme is https (in any letter case).
bool is_https_url(std::string_view url);

// ca_file: a certificate authority bundle to trust instead of the system's (tests only); empty
// means the system's store. Failures are short English texts naming what went wrong.
[[nodiscard]] std::expected<HttpsReply, std::string> https_get(const std::string& url, const HttpsLimits& limits,
                                                               const std::string& ca_file);

}  // namespace qm::updates
