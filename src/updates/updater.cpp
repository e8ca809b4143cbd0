/*
 * Builds and runs the updater. UpdaterBuilder checks the endpoints, trust key and install mode
 * once and copies them into an Updater, whose only constructor is private. check tries each
 * endpoint with its placeholders filled in. check_endpoint fetches the answer under a short limit,
 * parses its JSON and compares versions. download fetches the package under a stall limit and
 * passes it to verify, which checks the minisign signature and, when required, the version named
 * in the trusted comment. install verifies again before it starts the installer and calls the end
 * callback.
 */
#include "updates/updater.h"

#include <algorithm>

#include "config/semver.h"
#include "core/base64.h"
#include "core/strict_json.h"
#include "platform/installer.h"
#include "platform/os.h"
#include "updates/https_get.h"

namespace qm::updates {

const char* const unsigned_version_message =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

namespace {

// An update answer is a small JSON object; anything much larger is not one.
constexpr std::size_t max_answer_bytes = 1 << 20;

// Example: "1.0.0+build" becomes "1.0.0%2Bbuild". '+' is encoded because a query reads it as a
// blank, and other printable ASCII passes through unchanged.
std::string percent_encode_version(std::string_view version)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : version) {
        auto c = static_cast<unsigned char>(ch);
        // Control characters (C1 ones included) and every other byte beyond ASCII, which a URL
        // cannot carry as it stands.
        if (c < 0x20 || c >= 0x7F || c == '+') {
            // Two upper-case hex digits of the byte: 0x2B gives "%2B".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // The next search starts after the inserted value, so a value that itself holds the
    // placeholder is not replaced again and the loop ends.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Replaces "{{name}}" and its percent-encoded forms "%7B%7Bname%7D%7D" (either case of hex).
void fill_placeholder(std::string& text, std::string_view name, std::string_view value)
{
    std::string plain = "{{" + std::string(name) + "}}";
    replace_all(text, plain, value);
    // Covers the four forms in which each brace pair is in one case, such as "%7B%7Btarget%7D%7D";
    // a mixed pair such as "%7B%7b" is left as it is.
    for (std::string_view open : {"%7B%7B", "%7b%7b"})
        for (std::string_view close : {"%7D%7D", "%7d%7d"})
            replace_all(text, std::string(open) + std::string(name) + std::string(close), value);
}

std::optional<std::string> optional_text(const Json& object, const char* key, std::string& error)
{
    auto it = object.find(key);
    // Absent and null both mean the field was not given, and error is left untouched.
    if (it == object.end() || it->is_null())
        return std::nullopt;
    // A wrong type sets error and still yields nullopt, so callers must check error after their
    // calls; when two fields are bad, the later text is kept.
    if (!it->is_string()) {
        error = std::string("the update answer's \"") + key + "\" is not a text";
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::expected<std::string, std::string> required_text(const Json& object, const char* key)
{
    auto it = object.find(key);
    // A missing key and a value that is not text give the same message.
    if (it == object.end() || !it->is_string())
        return std::unexpected(std::string("the update answer has no \"") + key + "\" text");
    return it->get<std::string>();
}

// The value of the trusted comment's "version:" field, if it names one. Fields are separated by
// white space; "version: 1.2.3" with a blank after the colon reads like "version:1.2.3". A field
// with no value after it names no version.
std::optional<std::string> signed_version(std::string_view comment)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    // Splits on blanks and tabs only; a run of them produces no empty words.
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t'))
            ++i;
        std::size_t start = i;
        while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t')
            ++i;
        if (i > start)
            words.push_back(comment.substr(start, i - start));
    }
    constexpr std::string_view label = "version:";
    // Only the first word that starts with "version:" counts. In "file:app version: 1.2.3" the
    // words are "file:app", "version:" and "1.2.3", and the empty value after the label takes the
    // next word, "1.2.3". A "version:" in last place names no version.
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (!words[k].starts_with(label))
            continue;
        std::string_view value = words[k].substr(label.size());
        if (value.empty() && k + 1 < words.size())
            value = words[k + 1];
        if (value.empty())
            return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

// Any other name, including a different letter case, is unknown, and build refuses it.
std::optional<std::string> installer_flag(std::string_view install_mode)
{
    if (install_mode == "passive")
        return "--passive";
    if (install_mode == "basicUi")
        return "--basic-ui";
    if (install_mode == "quiet")
        return "--quiet";
    return std::nullopt;
}

std::string_view build_architecture()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version)
{
    std::string url(endpoint);
    // Only the running version is percent-encoded; the OS word and the architecture go in as they
    // are.
    fill_placeholder(url, "target", platform::os_word);
    fill_placeholder(url, "arch", build_architecture());
    fill_placeholder(url, "current_version", percent_encode_version(current_version));
    return url;
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings, std::string current_version)
    : m_settings(std::move(settings)),
      m_current_version(std::move(current_version))
{}

UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<std::string> urls)
{
    m_endpoints = std::move(urls);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::transport(UpdaterTransport transport)
{
    m_transport = std::move(transport);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::on_installer_started(std::function<void()> end_program)
{
    m_end_program = std::move(end_program);
    return *this;
}

std::expected<Updater, std::string> UpdaterBuilder::build() const
{
    // Checks run in order and stop at the first fault; endpoints are checked as written, before
    // their placeholders are filled.
    if (m_endpoints.empty())
        return std::unexpected("the updater has no endpoint");
    for (const auto& endpoint : m_endpoints) {
        if (!is_https_url(endpoint))
            return std::unexpected("the update endpoint is not https: " + endpoint);
    }
    // The key is decoded here, once, so an unusable key fails at build time and not at the first
    // verification.
    auto key = read_minisign_public_key_base64(m_settings.pubkey);
    if (!key)
        return std::unexpected(key.error());
    auto flag = installer_flag(m_settings.install_mode);
    if (!flag)
        return std::unexpected("the updater's install mode is unknown: " + m_settings.install_mode);
    // Updater's default constructor is private and this class is its friend, so every Updater
    // passes through these checks.
    Updater updater;
    updater.m_installer_flag = *flag;
    updater.m_require_signed_version = m_settings.require_signed_version;
    updater.m_key = *key;
    updater.m_current_version = m_current_version;
    updater.m_endpoints = m_endpoints;
    updater.m_transport = m_transport;
    updater.m_end_program = m_end_program;
    return updater;
}

std::expected<std::optional<UpdateRecord>, std::string> Updater::check() const
{
    std::string last_failure;
    // Any answer, a release or no release, ends the loop at once; only a failure moves on to the
    // next endpoint. build refuses an empty list, so the loop runs at least once.
    for (const auto& endpoint : m_endpoints) {
        auto outcome = check_endpoint(fill_endpoint(endpoint, m_current_version));
        if (outcome)
            return outcome;
        last_failure = std::move(outcome.error());
    }
    return std::unexpected(last_failure);
}

std::expected<std::optional<UpdateRecord>, std::string> Updater::check_endpoint(const std::string& endpoint) const
{
    // The running version is parsed at every check, before any network traffic.
    auto current = config::parse_semantic_version(m_current_version);
    if (!current)
        return std::unexpected("the running version is not a semantic version: " + m_current_version);

    HttpsLimits limits;
    // The connect limit is the shorter of its 15-second default and the check limit: a 10-second
    // check limit gives 10 s to connect and 10 s in all, and the default 30 s gives 15 s and 30 s.
    limits.connect = std::min(limits.connect, m_transport.check_limit);
    limits.total = m_transport.check_limit;
    // An answer larger than 1 << 20 bytes fails as too large and is never parsed.
    limits.max_body = max_answer_bytes;
    auto reply = https_get(endpoint, limits, m_transport.ca_file);
    if (!reply)
        return std::unexpected(reply.error());
    // 204 means no newer release and needs no body; every other status except 200 fails.
    if (reply->status == 204)
        return std::nullopt;
    if (reply->status != 200)
        return std::unexpected("the update server answered with status " + std::to_string(reply->status));

    auto answer = json::read_json({reinterpret_cast<const char*>(reply->body.data()), reply->body.size()});
    if (!answer)
        return std::unexpected("the update answer is not JSON: " + answer.error().message);
    if (!answer->is_object())
        return std::unexpected("the update answer is not a JSON object");

    UpdateRecord record;
    // All three required texts are checked before the version comparison, so a malformed answer
    // fails even when it announces an older release.
    auto version = required_text(*answer, "version");
    if (!version)
        return std::unexpected(version.error());
    auto url = required_text(*answer, "url");
    if (!url)
        return std::unexpected(url.error());
    auto signature = required_text(*answer, "signature");
    if (!signature)
        return std::unexpected(signature.error());
    std::string error;
    record.notes = optional_text(*answer, "notes", error);
    record.pub_date = optional_text(*answer, "pub_date", error);
    if (!error.empty())
        return std::unexpected(error);

    auto announced = config::parse_semantic_version(*version);
    if (!announced)
        return std::unexpected("the update's version is not a semantic version: " + *version);
    // Equal precedence counts as not newer, so the running release is not offered again; the
    // download address is checked only for a newer release.
    if (config::compare_precedence(*announced, *current) <= 0)
        return std::nullopt;
    if (!is_https_url(*url))
        return std::unexpected("the update's download address is not https");

    record.version = std::move(*version);
    record.download_url = std::move(*url);
    record.signature = std::move(*signature);
    return record;
}

std::expected<void, std::string> Updater::verify(const UpdateRecord& update, std::span<const std::uint8_t> bytes) const
{
    // The record holds the whole signature file in Base64; decoding it gives the file's text for
    // verify_minisign.
    auto signature_file = decode_base64(update.signature, Base64Variant::standard, " \t\r\n");
    if (!signature_file)
        return std::unexpected("the update signature is not Base64");
    auto trusted_comment = verify_minisign(bytes, *signature_file, m_key);
    if (!trusted_comment)
        return std::unexpected(trusted_comment.error());
    // Without the requirement, any trusted comment is accepted once both signatures verify.
    if (!m_require_signed_version)
        return {};
    auto version = signed_version(*trusted_comment);
    if (!version)
        return std::unexpected(unsigned_version_message);
    // Plain text comparison: the signed version must equal the announced text exactly, so "v1.2.3"
    // does not match "1.2.3".
    if (*version != update.version)
        return std::unexpected("The update signature was made for version " + *version + ", not for version "
                               + update.version + ".");
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> Updater::download(const UpdateRecord& update) const
{
    HttpsLimits limits;
    // As in the check, the stall limit caps the connect limit. There is no total limit, so a large
    // package may take any time as long as bytes keep arriving.
    limits.connect = std::min(limits.connect, m_transport.download_stall_limit);
    limits.stall = m_transport.download_stall_limit;
    // By default 1 << 30 bytes; a larger package fails in on_body before it is held in full.
    limits.max_body = m_transport.max_package_bytes;
    auto reply = https_get(update.download_url, limits, m_transport.ca_file);
    if (!reply)
        return std::unexpected(reply.error());
    if (reply->status != 200)
        return std::unexpected("the download server answered with status " + std::to_string(reply->status));
    // A package may be large: the received bytes are checked and kept as they are, never copied.
    if (auto verified = verify(update, reply->body); !verified)
        return std::unexpected(verified.error());
    // The vector is moved out of the reply; the span given to verify only viewed it.
    return std::move(reply->body);
}

std::expected<void, std::string> Updater::install(const UpdateRecord& update, std::span<const std::uint8_t> bytes) const
{
    // The bytes are verified again because they reach install from the caller, not straight from
    // download.
    if (auto verified = verify(update, bytes); !verified)
        return std::unexpected(verified.error());
    auto started = platform::start_installer(bytes, m_installer_flag);
    if (!started)
        return std::unexpected(started.error());
    // Without an end callback, install returns success once the installer has started.
    if (m_end_program)
        m_end_program();
    return {};
}

}  // namespace qm::updates
