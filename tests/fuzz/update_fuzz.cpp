// What an update server and its signature files bring: minisign signature files and public keys,
// the Base64 form of a signature in the update answer, the check of a package against its record,
// and the semantic versions compared against the running one. The first byte picks which.
// No signature but the two made for the fixed package by the test key may ever pass.
#include "fuzz_support.h"

#include <compare>
#include <span>

#include "config/semver.h"
#include "core/base64.h"
#include "updates/minisign.h"
#include "updates/updater.h"

namespace {

namespace updates = qm::updates;

constexpr std::string_view package_text = "fuzz package\n";
constexpr std::string_view key_text = "untrusted comment: minisign public key 38CFB9A857775A01\n"
                                      "RWQBWndXqLnPOD+CWtXukwaPQO75g+a0dzrBtVelbCvK5d2gGSJdV/V/\n";
constexpr std::string_view key_base64 =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzhDRkI5QTg1Nzc3NUEwMQpSV1FCV25kWHFMblBPRCtDV3RYdWt3YVBRTzc1"
    "ZythMGR6ckJ0VmVsYkN2SzVkMmdHU0pkVi9WLwo=";
// The signatures minisign made of the package with the test key, prehashed and legacy.
constexpr std::string_view made_signatures[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUQBWndXqLnPOMpDWtFqeMWfdf54wXJa2kCHSEVY3HB25Dil5d2E8PFb2ahbB6IZal164mnu7D0veXpNeUN94P3c5w1W+FEsvQ0=\n"
    "trusted comment: timestamp:1 file:package version:1.2.3\n"
    "Yqzm9ZngY4/IYPalNLuDeyw7ePrpHVUEW/R65F+IN+La5APWi1aje152UeLJZ1cjoYQ88yBS48UwQMIOIMaPCg==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWQBWndXqLnPOIVvh5kA+eChSlamR8FoaKa3OmogBAwFSnXgeyNPWtuIQ5jXQ5H/6cMed0LniFAr65BV4uk7Qa782vzIj06ohAo=\n"
    "trusted comment: version:0.9.0\n"
    "N3UqPLPW9pfBzMdARIfAZd5YAqLBJnQlWS+EwHL4NMCpYHFRcUkkvk2ulwwLJBsQf8lRbBEE0OWKK4p2KML3Bg==\n",
};

std::span<const std::uint8_t> package()
{
    return {reinterpret_cast<const std::uint8_t*>(package_text.data()), package_text.size()};
}

const updates::MinisignPublicKey& test_key()
{
    static const updates::MinisignPublicKey key = [] {
        auto read = updates::read_minisign_public_key(key_text);
        QM_FUZZ_CHECK(read.has_value());
        return *read;
    }();
    return key;
}

// A signature that passed must be one of the two that were made.
void check_is_made_signature(std::string_view file, const std::string& trusted_comment)
{
    auto parsed = updates::read_minisign_signature(file);
    QM_FUZZ_CHECK(parsed.has_value());
    QM_FUZZ_CHECK(parsed->trusted_comment == trusted_comment);
    bool known = false;
    for (std::string_view made : made_signatures) {
        auto reference = updates::read_minisign_signature(made);
        QM_FUZZ_CHECK(reference.has_value());
        known = known
            || (reference->signature == parsed->signature && reference->prehashed == parsed->prehashed
                && reference->trusted_comment == parsed->trusted_comment
                && reference->global_signature == parsed->global_signature);
    }
    QM_FUZZ_CHECK(known);
}

void check_signature_file(std::string_view file)
{
    auto verified = updates::verify_minisign(package(), file, test_key());
    if (verified)
        check_is_made_signature(file, *verified);
    else
        QM_FUZZ_CHECK(!verified.error().empty());
}

void check_public_key(std::string_view text)
{
    auto key = updates::read_minisign_public_key(text);
    if (!key)
        return;
    QM_FUZZ_CHECK(updates::key_id_text(key->key_id).size() == 16);
    const bool is_test_key = key->key == test_key().key && key->key_id == test_key().key_id;
    for (std::string_view made : made_signatures)
        QM_FUZZ_CHECK(updates::verify_minisign(package(), made, *key).has_value() == is_test_key);
}

const updates::Updater& test_updater()
{
    static const updates::Updater updater = [] {
        qm::config::UpdaterSettings settings{std::string(key_base64), true, "passive"};
        auto built = updates::UpdaterBuilder(settings, "0.1.0").endpoints({"https://127.0.0.1:9/update"}).build();
        QM_FUZZ_CHECK(built.has_value());
        return *built;
    }();
    return updater;
}

// The record's signature is the Base64 of a signature file, and the signed version must be the
// record's own.
void check_record(qm::fuzz::InputReader& input)
{
    updates::UpdateRecord record;
    record.version = std::string(input.part('\n'));
    record.download_url = "https://127.0.0.1:9/package";
    record.signature = std::string(input.rest());
    auto verified = test_updater().verify(record, package());
    if (!verified) {
        QM_FUZZ_CHECK(!verified.error().empty());
        return;
    }
    auto file = qm::decode_base64(record.signature, qm::Base64Variant::standard, " \t\r\n");
    QM_FUZZ_CHECK(file.has_value());
    auto parsed = updates::read_minisign_signature(*file);
    QM_FUZZ_CHECK(parsed.has_value());
    check_is_made_signature(*file, parsed->trusted_comment);
    QM_FUZZ_CHECK(parsed->trusted_comment.find("version:" + record.version) != std::string::npos);
}

void check_versions(qm::fuzz::InputReader& input)
{
    auto a = qm::config::parse_semantic_version(input.part('\n'));
    auto b = qm::config::parse_semantic_version(input.rest());
    for (const auto* v : {&a, &b}) {
        if (!v->has_value())
            continue;
        QM_FUZZ_CHECK(qm::config::compare_precedence(**v, **v) == std::strong_ordering::equal);
        auto again = qm::config::parse_semantic_version(qm::config::to_string(**v));
        QM_FUZZ_CHECK(again.has_value() && *again == **v);
    }
    if (a && b) {
        const auto ab = qm::config::compare_precedence(*a, *b);
        const auto ba = qm::config::compare_precedence(*b, *a);
        QM_FUZZ_CHECK((ab == std::strong_ordering::less) == (ba == std::strong_ordering::greater));
        QM_FUZZ_CHECK((ab == std::strong_ordering::equal) == (ba == std::strong_ordering::equal));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qm::fuzz::InputReader input(data, size);
    switch (input.byte() % 4) {
    case 0: check_signature_file(input.rest()); break;
    case 1: check_public_key(input.rest()); break;
    case 2: check_record(input); break;
    default: check_versions(input); break;
    }
    return 0;
}
