/*
 * Performs one blocking HTTPS GET through the libcurl function table from platform::curl_functions
 * and collects the body in memory. https_get checks the scheme, starts libcurl once, sets up an
 * easy handle with the limits, and gives on_body and on_progress the same Transfer. It then runs
 * the transfer. The callbacks record in the Transfer's flags why they stopped it. https_get reads
 * those flags before libcurl's result code, so a cap, memory or stall failure gets its own text
 * instead of a generic write or abort error.
 */
#include "updates/https_get.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <new>

#include <curl/curl.h>

#include "platform/lazy_libraries.h"

namespace qm::updates {
namespace {

using Clock = std::chrono::steady_clock;

// State for one transfer, shared by both callbacks and https_get; it lives on https_get's stack
// for the whole easy_perform call.
struct Transfer {
    std::vector<std::uint8_t> body;
    std::size_t max_body = 0;
    bool too_big = false;
    bool out_of_memory = false;
    std::chrono::milliseconds stall{0};
    Clock::time_point last_progress = Clock::now();
    // Starts at -1 so that the first progress call always counts as movement and starts the stall
    // clock.
    curl_off_t last_received = -1;
    bool stalled = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // A max_body of zero means no cap. The sum is checked before inserting, so the body never
    // grows past the cap: with a cap of 100 and 90 bytes held, a 20-byte chunk is refused.
    if (t->max_body != 0 && t->body.size() + n > t->max_body) {
        t->too_big = true;
        return 0;  // ends the transfer with a write error
    }
    // No exception may cross libcurl's frames: a body that cannot be held ends the transfer.
    try {
        auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        t->body.insert(t->body.end(), bytes, bytes + n);
    } catch (const std::bad_alloc&) {
        t->out_of_memory = true;
        return 0;
    }
    return n;
}

// Ends a transfer whose received byte count has not moved for the stall limit. libcurl calls this
// at least about once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    auto now = Clock::now();
    // Any change in the received count counts as progress and restarts the stall clock.
    if (received != t->last_received) {
        t->last_received = received;
        t->last_progress = now;
        return 0;
    }
    if (t->stall.count() > 0 && now - t->last_progress >= t->stall) {
        t->stalled = true;
        // A nonzero return makes libcurl abort the transfer with its callback-abort code; the
        // stalled flag tells https_get the reason.
        return 1;
    }
    return 0;
}

bool ensure_curl()
{
    // The function-local static runs curl's global initialisation once per process, on first use,
    // and caches the result, so a failure is never retried.
    static const bool ready = platform::curl_functions().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

std::string seconds_text(std::chrono::milliseconds ms)
{
    // Rounds to the nearest tenth of a second: 1250 ms gives 13 tenths and "1.3 s", while 30000 ms
    // gives 300 tenths and "30 s" with no decimal.
    auto tenths = (ms.count() + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0)
        text += "." + std::to_string(tenths % 10);
    return text + " s";
}

}  // namespace

bool is_https_url(std::string_view url)
{
    constexpr std::string_view prefix = "https://";
    return url.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), url.begin(), [](char p, char c) {
               return p == std::tolower(static_cast<unsigned char>(c));
           });
}

std::expected<HttpsReply, std::string> https_get(const std::string& url, const HttpsLimits& limits,
                                                 const std::string& ca_file)
{
    if (!is_https_url(url))
        return std::unexpected("only https addresses are allowed");
    if (!ensure_curl())
        return std::unexpected("the HTTPS library could not start");
    const platform::CurlFunctions& lib = platform::curl_functions();
    std::unique_ptr<CURL, decltype(lib.easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
    if (!curl)
        return std::unexpected("the HTTPS library could not start");

    Transfer t;
    t.max_body = limits.max_body;
    t.stall = limits.stall;
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    lib.easy_setopt(h, CURLOPT_URL, url.c_str());
    // Limits both the first request and every redirect to https, so a redirect cannot lead to
    // plain http.
    lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // Peer verification together with host check level 2 makes libcurl require a chain to a
    // trusted authority and a certificate that matches the host name.
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty())
        lib.easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
    // worker threads.
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    if (limits.total.count() > 0)
        lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    lib.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Progress reporting is off by default in libcurl; turning it on is what makes on_progress
    // run.
    lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    lib.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error);

    CURLcode rc = lib.easy_perform(h);
    // The flags come first because a refused chunk or a stall also yields a nonzero code, and only
    // the flag gives the exact reason.
    if (t.too_big)
        return std::unexpected("the answer is larger than " + std::to_string(limits.max_body) + " bytes");
    if (t.out_of_memory)
        return std::unexpected(std::string("the answer does not fit in memory"));
    if (t.stalled)
        return std::unexpected("no data arrived for " + seconds_text(limits.stall));
    if (rc == CURLE_OPERATION_TIMEDOUT && limits.total.count() > 0)
        return std::unexpected("no complete answer within " + seconds_text(limits.total));
    if (rc != CURLE_OK)
        return std::unexpected(std::string("request failed: ") + (error[0] != '\0' ? error : lib.easy_strerror(rc)));

    HttpsReply reply;
    // Any HTTP status, error statuses included, is a success here; callers judge the status.
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(t.body);
    return reply;
}

}  // namespace qm::updates
