#pragma once
// The updater service: reads the update endpoint, downloads a release's package and checks its
// minisign signature against the build's trust key, and runs the installer. The shell decides
// when; this module does the work on the wire and on the package.
//
// Wire format of the endpoint (GET, https only): 204 means no newer release; 200 carries a JSON
// object {"version", "url", "signature", optional "notes", optional "pub_date"}, where "url" is
// the package's https address and "signature" the standard Base64 of the whole minisign
// signature file of the package. A version not newer than the running one (semantic-version
// precedence) also means no newer release. Anything else fails the check with a short text.
//
// Threads: an Updater is immutable once built; check and download block (call them on a worker
// thread), install runs on the caller's thread. No state is shared between calls.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "updates/minisign.h"

namespace qm::updates {

// The service's settings come from the compiled-in configuration: the trust key, whether a
// signature must name its version, and the install mode.
using config::UpdaterSettings;

// The installer's command-line flag for an install mode ("passive", "basicUi", "quiet").
std::optional<std::string> installer_flag(std::string_view install_mode);

// How the service reaches the server.
struct UpdaterTransport {
    // A check that has no complete answer by then fails, so a hung server cannot keep the
    // status at checking for ever.
    std::chrono::milliseconds check_limit{std::chrono::seconds(30)};
    // A download during which no byte arrives for this long fails.
    std::chrono::milliseconds download_stall_limit{std::chrono::seconds(30)};
    std::size_t max_package_bytes = std::size_t{1} << 30;
    // A certificate authority bundle trusted instead of the system's. Tests only.
    std::string ca_file;
};

// A newer release as the endpoint announced it.
struct UpdateRecord {
    std::string version;
    std::string download_url;
    std::string signature;  // Base64 of the signature file; never logged
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// The message when a release's signature names no version although one is required.
extern const char* const unsigned_version_message;

class Updater {
public:
    // No newer release (nullopt), a newer release, or a failure text. Endpoints are tried in
    // order; the last failure is answered when none of them gives an answer.
    [[nodiscard]] std::expected<std::optional<UpdateRecord>, std::string> check() const;
    // The package's bytes, checked against the trust key.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> download(const UpdateRecord& update) const;
    // Checks the bytes again, writes them as the installer into a fresh private folder, starts it
    // with the install mode's flag and then ends the program through the end callback. Returns
    // only a failure, or success when the end callback returns.
    [[nodiscard]] std::expected<void, std::string> install(const UpdateRecord& update,
                                                           std::span<const std::uint8_t> bytes) const;

    // Checks a package against the signature of its record and, when required, its signed version.
    [[nodiscard]] std::expected<void, std::string> verify(const UpdateRecord& update,
                                                          std::span<const std::uint8_t> bytes) const;

private:
    friend class UpdaterBuilder;
    Updater() = default;
    std::expected<std::optional<UpdateRecord>, std::string> check_endpoint(const std::string& endpoint) const;

    bool m_require_signed_version = true;
    MinisignPublicKey m_key;
    std::string m_installer_flag;
    std::string m_current_version;
    std::vector<std::string> m_endpoints;
    UpdaterTransport m_transport;
    std::function<void()> m_end_program;
};

class UpdaterBuilder {
public:
    UpdaterBuilder(UpdaterSettings settings, std::string current_version);
    // Endpoints may hold the placeholders {{target}}, {{arch}} and {{current_version}}, also in
    // their percent-encoded form; the service fills them at every check.
    UpdaterBuilder& endpoints(std::vector<std::string> urls);
    UpdaterBuilder& transport(UpdaterTransport transport);
    // Called after the installer started: ends the program with exit code 0.
    UpdaterBuilder& on_installer_started(std::function<void()> end_program);
    // Fails when an endpoint is not https, there is none, the trust key is unusable or the
    // install mode unknown.
    [[nodiscard]] std::expected<Updater, std::string> build() const;

private:
    UpdaterSettings m_settings;
    std::string m_current_version;
    std::vector<std::string> m_endpoints;
    UpdaterTransport m_transport;
    std::function<void()> m_end_program;
};

// Fills the placeholders of an endpoint: the OS word, the build's processor architecture and the
// running version with control characters, bytes beyond ASCII and '+' percent-encoded.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);
// The processor architecture of this build ("x86_64", "aarch64", ...).
std::string_view build_architecture();

}  // namespace qm::updates
