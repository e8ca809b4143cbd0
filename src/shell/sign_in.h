#pragma once
// Signing this computer in through the browser: `desktop_sign_in` makes a secret verifier and
// opens the web application's sign-in page with its challenge (proof key, method S256); the
// browser later opens a link "quillomere-desktop://signin?ticket=..." that a second start hands to
// the running instance, and `handle_deep_links` turns it into the claim address, which the main
// window loads together with the verifier.
//
// Threads: everything here runs on the main thread. `Pending` is locked only around the read,
// test and update of the pending sign-in, never while a window is shown or the browser opened.
// The verifier and the ticket are secrets: neither ever reaches the debug log.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_result.h"
#include "core/guarded.h"
#include "core/url.h"

namespace qm {

class Desktop;

struct PendingSignIn {
    std::string verifier;
    std::chrono::steady_clock::time_point made;
};

// The managed state of a sign-in in progress; empty at start, never written to disk.
using Pending = Guarded<std::optional<PendingSignIn>>;

// A link older than this finds the sign-in expired (exactly this old still counts).
inline constexpr std::chrono::seconds sign_in_window{900};

inline constexpr std::string_view sign_in_path = "/desktop/sign-in";
inline constexpr std::string_view claim_path = "/api/v1/desktop/claim";

// The verifier of 32 random bytes: URL-safe Base64 without padding (43 characters).
std::string make_sign_in_verifier(std::span<const std::uint8_t> random);
// SHA-256 of the verifier text's bytes, URL-safe Base64 without padding (43 characters).
std::string make_sign_in_challenge(std::string_view verifier);

// The claim address for a sign-in link: the link must be "quillomere-desktop://signin" with a
// first "ticket" of 16 to 256 letters, digits, "-" or "_"; the address carries ticket, verifier
// and the OS word as its query, in that order. Nothing for any other link.
std::optional<url::Url> build_claim_url(const url::Url& link, std::string_view verifier, std::string_view os);

// The command: a new verifier (replacing any pending one), its challenge in the sign-in page's
// address, opened in the default browser. Fails with the opener's text (the verifier stays).
CommandResult desktop_sign_in(Desktop& app, Pending& pending);

// The links a second start or the browser handed over. A valid sign-in link within the window
// empties `Pending` and shows the main window at the claim address (through `show_claim`);
// a late link only empties it; anything else leaves it.
void handle_deep_links(Pending& pending, const std::vector<std::string>& urls,
                       const std::function<void(const std::string& claim_url)>& show_claim,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace qm
