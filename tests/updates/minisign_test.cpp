/*
 * Tests the minisign key and signature readers and verify_minisign against signatures that the
 * minisign tool makes with the test keys in the source tree's keys folder. Before each test, the
 * fixture writes the package to a fresh temporary folder; minisign_signature signs that file, so
 * the bytes given to verify_minisign must equal its contents. The cases cover prehashed and legacy
 * signatures, changed bytes, comments and keys, and malformed input that must be refused.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "tests/support/test_support.h"
#include "tests/updates/update_rig.h"

namespace qm::updates {
namespace {

namespace fs = std::filesystem;
using qm::test::bytes_of;
using qm::test::minisign_signature;
using qm::test::read_file;
using qm::test::source_dir;
using qm::test::TempDir;
using qm::test::write_file;

std::string signature_file(const std::string& base64)
{
    // The rig returns the Base64 of the whole signature file; decoding it gives the four-line text
    // that the readers parse.
    return *decode_base64(base64, Base64Variant::standard);
}

MinisignPublicKey test_key(const char* name)
{
    auto key = read_minisign_public_key(read_file(source_dir() / "keys" / name));
    // A key that fails to read is reported as a non-fatal failure and replaced by an empty key, so
    // the test goes on and its verifications fail instead of crashing.
    EXPECT_TRUE(key) << (key ? "" : key.error());
    return key.value_or(MinisignPublicKey{});
}

class Minisign : public ::testing::Test {
protected:
    TempDir dir;
    // The 1000 bytes of 0x7f keep the package from being plain text.
    std::string package = std::string("#!/bin/sh\necho installer\n") + std::string(1000, '\x7f');
    fs::path file = dir.path() / "package";
    // The package is written in SetUp because minisign reads it from disk.
    void SetUp() override { write_file(file, package); }
};

TEST_F(Minisign, KeyIdOfTheTestKeyMatchesItsComment)
{
    // The key file's comment names the id as minisign displays it.
    EXPECT_EQ(key_id_text(test_key("updater-test.pub").key_id), "38CFB9A857775A01");
    // This is a whole key file given as Base64, the same form the updater's pubkey setting holds.
    auto from_base64 =
        read_minisign_public_key_base64("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDE3MDQxMzVGRkVFQUJGMApSV1"
                                        "R3cSs3L05VRndRZk04eUNRcEppWk5zWmRsQnRjZFp1K25oNTllQkZBblY5TkFxMjU1K0hxNwo=");
    ASSERT_TRUE(from_base64);
    EXPECT_EQ(key_id_text(from_base64->key_id), "41704135FFEEABF0");
}

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesAndAnswersTheTrustedComment)
{
    // legacy adds minisign's -l, which makes a signature over the raw bytes instead of a prehashed
    // one.
    for (bool legacy : {false, true}) {
        auto sig = signature_file(minisign_signature(file, "updater-test.key", "version:1.2.3", legacy));
        auto parsed = read_minisign_signature(sig);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->prehashed, !legacy);
        auto verified = verify_minisign(bytes_of(package), sig, test_key("updater-test.pub"));
        ASSERT_TRUE(verified) << verified.error();
        // A successful verification answers the trusted comment text.
        EXPECT_EQ(*verified, "version:1.2.3");
    }
}

TEST_F(Minisign, RefusesChangedBytesOtherKeysAndChangedComments)
{
    for (bool legacy : {false, true}) {
        auto sig = signature_file(minisign_signature(file, "updater-test.key", "version:1.2.3", legacy));
        auto key = test_key("updater-test.pub");

        std::string flipped = package;
        // This flips bit 0 of byte 7: the 's' of "#!/bin/sh" becomes 'r'.
        flipped[7] ^= 0x01;
        EXPECT_EQ(verify_minisign(bytes_of(flipped), sig, key).error(),
                  "the update signature does not match the package");

        auto altered = sig;
        // The replacement has the same 13 characters, so only the trusted comment's content
        // changes and the global signature over it must fail.
        altered.replace(altered.find("version:1.2.3"), 13, "version:9.9.9");
        EXPECT_EQ(verify_minisign(bytes_of(package), altered, key).error(),
                  "the update signature's trusted comment does not verify");

        auto other = verify_minisign(bytes_of(package), sig, test_key("updater-other.pub"));
        ASSERT_FALSE(other);
        // Only the start of the error is compared, because the message continues with details of
        // the keys.
        EXPECT_TRUE(other.error().starts_with("the update was signed by another key")) << other.error();

        // Same key id, other key material: the signature itself must fail.
        auto forged = test_key("updater-other.pub");
        // With the key id copied, the id check passes, so only the signature check can reject the
        // key.
        forged.key_id = key.key_id;
        EXPECT_FALSE(verify_minisign(bytes_of(package), sig, forged));
    }
}

TEST_F(Minisign, MalformedSignatureFilesAreRefusedWithoutACrash)
{
    auto sig = signature_file(minisign_signature(file, "updater-test.key", "version:1.2.3"));
    // The text is split at each '\n', and no unterminated remainder is kept. A minisign file has
    // four lines: the untrusted comment, the signature, the trusted comment and the global
    // signature.
    auto lines = [&] {
        std::vector<std::string> out;
        std::string rest = sig;
        for (auto at = rest.find('\n'); at != std::string::npos; at = rest.find('\n')) {
            out.push_back(rest.substr(0, at));
            rest.erase(0, at + 1);
        }
        return out;
    }();
    ASSERT_EQ(lines.size(), 4u);
    auto join = [](std::vector<std::string> l) {
        std::string s;
        for (auto& x : l)
            s += x + "\n";
        return s;
    };
    // Each case copies the original lines and changes just one of them.
    auto with_line = [&](std::size_t i, std::string text) {
        auto copy = lines;
        copy[i] = std::move(text);
        return join(copy);
    };
    std::string unknown_algorithm = lines[1];
    unknown_algorithm[1] = 'X';  // "RU..." is "ED"; "RX" decodes to another tag

    const std::string cases[] = {
        "",
        lines[0] + "\n" + lines[1] + "\n",
        join(lines) + "extra\n",
        with_line(0, "comment: none"),
        with_line(2, "comment: version:1.2.3"),
        with_line(1, "not base64!"),
        with_line(1, lines[1].substr(0, 40)),
        with_line(3, lines[3].substr(0, 40)),
        with_line(1, unknown_algorithm),
        std::string("\0\0\0", 3),
    };
    auto key = test_key("updater-test.pub");
    for (const auto& text : cases)
        EXPECT_FALSE(verify_minisign(bytes_of(package), text, key)) << text;

    // Windows line ends and a missing last line end are read like the original.
    std::string crlf;
    for (auto& l : lines)
        crlf += l + "\r\n";
    EXPECT_TRUE(verify_minisign(bytes_of(package), crlf, key));
    // This drops the final '\n'.
    EXPECT_TRUE(verify_minisign(bytes_of(package), sig.substr(0, sig.size() - 1), key));
}

TEST_F(Minisign, RefusesKeysThatAreNotMinisignPublicKeys)
{
    // Empty text, text outside the Base64 alphabet, and Base64 text that is not a public key file
    // must all be refused.
    const char* cases[] = {"", "not base64", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK", "YWJj"};
    for (const char* text : cases)
        EXPECT_FALSE(read_minisign_public_key_base64(text)) << text;
    // A secret key file is not a public key.
    EXPECT_FALSE(read_minisign_public_key(read_file(source_dir() / "keys/updater-test.key")));
    // A byte above ASCII in place of the key line's last '/' or '+' is not Base64, although the
    // key would otherwise read as the test key.
    std::string key_text = read_file(source_dir() / "keys/updater-test.pub");
    // The unchanged text must read first, so the refusal below can only come from the one changed
    // byte.
    ASSERT_TRUE(read_minisign_public_key(key_text));
    const auto last_symbol = key_text.find_last_of("+/");
    ASSERT_NE(last_symbol, std::string::npos);
    key_text[last_symbol] = '\x80';
    EXPECT_FALSE(read_minisign_public_key(key_text));
}

}  // namespace
}  // namespace qm::updates
