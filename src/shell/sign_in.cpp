/*
 * Builds the browser sign-in: a random verifier and its SHA-256 challenge go out in the sign-in
 * page's address, the verifier waits in `Pending`, and a later link whose ticket passes is turned
 * into the claim address carrying that verifier. `desktop_sign_in` must run before
 * `handle_deep_links` can find anything pending; each pending sign-in yields at most one claim.
 */
#include "shell/sign_in.h"

#include <sodium.h>

#include "core/base64.h"
#include "core/debug_log.h"
#include "core/ids.h"
#include "desktop/desktop.h"
#include "platform/os.h"

namespace qm {

namespace {

constexpr std::size_t verifier_bytes = 32;
// Without random bytes no secret verifier can be made: the program stops.
constexpr std::string_view no_random_fault = "the computer gives random bytes";
constexpr std::size_t ticket_min_chars = 16;
constexpr std::size_t ticket_max_chars = 256;

std::string base64_url(std::span<const std::uint8_t> bytes)
{
    return encode_base64(bytes, Base64Variant::url_safe_unpadded);
}

bool is_ticket(std::string_view ticket)
{
    // The length is tested first; the ticket then passes only when `check_plain_id` reports
    // nothing against it.
    return ticket.size() >= ticket_min_chars && ticket.size() <= ticket_max_chars && !check_plain_id(ticket);
}

}  // namespace

std::string make_sign_in_verifier(std::span<const std::uint8_t> random)
{
    return base64_url(random);
}

std::string make_sign_in_challenge(std::string_view verifier)
{
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    // The hash is over the verifier's Base64 text, not the random bytes behind it, so the server
    // can recompute it from the verifier it receives.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return base64_url(digest);
}

std::optional<url::Url> build_claim_url(const url::Url& link, std::string_view verifier, std::string_view os)
{
    // A link with no host compares unequal to "signin" and is refused.
    if (link.scheme != "quillomere-desktop" || link.host != std::optional<std::string>("signin"))
        return std::nullopt;
    const url::QueryPairs pairs = url::read_form_query(link.query.value_or(""));
    const auto ticket = std::ranges::find_if(pairs, [](const auto& pair) { return pair.first == "ticket"; });
    // Only the first "ticket" is judged.
    if (ticket == pairs.end() || !is_ticket(ticket->second))
        return std::nullopt;
    auto claim = url::join_url(url::parse_app_url(), claim_path);
    if (!claim)
        return std::nullopt;
    url::append_query_pairs(*claim,
                            {{"ticket", ticket->second}, {"verifier", std::string(verifier)}, {"os", std::string(os)}});
    return *claim;
}

CommandResult desktop_sign_in(Desktop& app, Pending& pending)
{
    const std::string verifier = make_sign_in_verifier(random_bytes(verifier_bytes, no_random_fault));
    auto address = url::join_url(url::parse_app_url(), sign_in_path);
    // A failure here leaves any earlier pending sign-in untouched.
    if (!address)
        return command_failure(address.error());
    url::append_query_pairs(*address, {{"challenge", make_sign_in_challenge(verifier)}});
    // Stored before the browser opens, so a link that comes back quickly finds it; the lock ends
    // here, before `open_url`.
    pending.with([&](std::optional<PendingSignIn>& slot) {
        slot = PendingSignIn{verifier, std::chrono::steady_clock::now()};
    });
    if (auto opened = app.open_url(address->href()); !opened)
        return command_failure(opened.error());
    return nullptr;
}

void handle_deep_links(Pending& pending, const std::vector<std::string>& urls,
                       const std::function<void(const std::string& claim_url)>& show_claim,
                       std::chrono::steady_clock::time_point now)
{
    write_debug_line("links " + std::to_string(urls.size()));
    // Links are judged one by one; after one claims the sign-in, later ones in the batch find
    // nothing pending.
    for (const std::string& text : urls) {
        const auto link = url::parse_url(text);
        // The scheme and host only: the query holds the ticket.
        write_debug_line("link " + (link ? link->scheme : std::string()) + "://"
                         + (link ? link->host.value_or("") : std::string()));
        if (!link)
            continue;
        std::optional<url::Url> claim;
        {
            auto slot = pending.lock();
            if (!slot->has_value())
                continue;
            // With `made` at t, a link at t+900 s is still accepted, while one at t+901 s empties
            // the slot and is skipped.
            if (now - (*slot)->made > sign_in_window) {
                slot->reset();
                continue;
            }
            claim = build_claim_url(*link, (*slot)->verifier, platform::os_word);
            if (!claim)
                continue;  // not a sign-in link: the sign-in stays pending for a later one
            // Emptied before the claim is shown, so the same ticket delivered twice loads the
            // claim once.
            slot->reset();
        }
        write_debug_line("claim");
        // Called after the lock is released, since showing a window may take long or call back
        // into this state.
        show_claim(claim->href());
    }
}

}  // namespace qm
