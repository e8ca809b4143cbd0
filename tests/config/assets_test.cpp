/*
 * Tests the page files embedded in the program against the screen folder in the source tree they
 * were built from. AssetProvider wraps the embedded PageAssets table. find_asset returns a body
 * decoded by exact key, list_assets hands back the stored bodies in table order, and
 * policy_hashes_for gives policy hashes for a page. The tests compare decoded bytes with the files
 * on disk, try keys that must miss, recompute SHA-256 hashes with libsodium, and cut or extend
 * bodies to check that decoding refuses them.
 */
#include "config/assets.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "tests/support/test_support.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;

fs::path screen_dir()
{
    // The screen folder sits beside the folder returned by test::source_dir.
    return test::source_dir().parent_path() / "screen";
}

std::string as_text(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// Builds the policy source for the bytes: the standard base64 of their SHA-256, inside "'sha256-"
// and "'". The 44 base64 characters plus 9 quote and prefix characters give the 53 checked below.
// The encoded-length macro includes the terminator, so b64 can be appended as a C string.
std::string sha256_source(const std::vector<std::uint8_t>& bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + b64 + "'";
}

const std::vector<std::string> page_files = {"/index.html", "/banner.css", "/banner.js", "/logic.js"};

TEST(EmbeddedAssets, EveryFileOfThePageDecodesToItsBytes)
{
    const AssetProvider provider(embedded_page_assets());
    std::size_t files_on_disk = 0;
    // Every regular file on disk must be served with identical bytes, and the count must equal the
    // four listed files.
    for (const auto& entry : fs::recursive_directory_iterator(screen_dir())) {
        if (!entry.is_regular_file())
            continue;
        ++files_on_disk;
        const std::string key = "/" + fs::relative(entry.path(), screen_dir()).generic_string();
        const auto body = provider.find_asset(key);
        ASSERT_TRUE(body) << key;
        EXPECT_EQ(as_text(*body), test::read_file(entry.path())) << key;
    }
    EXPECT_EQ(files_on_disk, page_files.size());

    // The page keeps its four roles.
    const std::string html = as_text(*provider.find_asset("/index.html"));
    EXPECT_NE(html.find("href=\"banner.css\""), std::string::npos);
    EXPECT_NE(html.find("<script type=\"module\" src=\"banner.js\">"), std::string::npos);
    EXPECT_NE(as_text(*provider.find_asset("/banner.js")).find("from './logic.js'"), std::string::npos);
}

TEST(EmbeddedAssets, KeysThatFindNothing)
{
    const AssetProvider provider(embedded_page_assets());
    // Lookup is exact: case-sensitive, with a leading slash required and no path tidying.
    for (const char* key : {"index.html", "/INDEX.HTML", "/Index.html", "/", "", "/index.html/", "//index.html",
                            "/index.htm", "/screen/index.html"})
        EXPECT_FALSE(provider.find_asset(key)) << key;
    // Twelve bytes: the valid key followed by a NUL. It still misses, so the whole length is
    // compared.
    EXPECT_FALSE(provider.find_asset(std::string_view("/index.html\0", 12)));
}

TEST(EmbeddedAssets, ListInTableOrderStillCompressed)
{
    const PageAssets table = embedded_page_assets();
    const AssetProvider provider(table);
    const auto list = provider.list_assets();
    ASSERT_EQ(list.size(), page_files.size());
    std::set<std::string> keys;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& [key, stored] = list[i];
        keys.emplace(key);
        // Table order: the entry each key's lookup lands on.
        EXPECT_EQ(table.assets.find(key), &table.assets.entries[i]) << key;
        const auto decoded = decode_brotli(stored);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(as_text(*decoded), test::read_file(screen_dir() / key.substr(1)));
        // The listed body differs from the decoded text, so it is still the compressed form.
        EXPECT_NE(as_text(*decoded), std::string(stored.begin(), stored.end()));
    }
    EXPECT_EQ(keys, std::set<std::string>(page_files.begin(), page_files.end()));
}

TEST(EmbeddedAssets, PolicyHashesAreThoseOfTheServedScripts)
{
    const PageAssets table = embedded_page_assets();
    const AssetProvider provider(table);
    const auto hashes = provider.policy_hashes_for("/index.html");
    ASSERT_EQ(hashes.size(), 2u);
    // The hashes come in a set order: logic.js first, then banner.js.
    EXPECT_EQ(hashes[0].hash, sha256_source(*provider.find_asset("/logic.js")));
    EXPECT_EQ(hashes[1].hash, sha256_source(*provider.find_asset("/banner.js")));
    for (const PolicyHash& h : hashes) {
        EXPECT_EQ(h.kind, PolicyHashKind::script);
        EXPECT_EQ(h.hash.size(), 53u);
    }

    // A page without its own entry still gets the global hashes.
    const auto css = provider.policy_hashes_for("/banner.css");
    ASSERT_EQ(css.size(), 2u);
    EXPECT_EQ(css[0].hash, hashes[0].hash);
    EXPECT_EQ(provider.policy_hashes_for("").size(), 2u);

    ASSERT_NE(table.page_hashes.find("/index.html"), nullptr);
    EXPECT_EQ(table.page_hashes.find("/index.html")->hash_count, 0u);
    for (const char* other : {"/banner.css", "/logic.js", "index.html", ""})
        EXPECT_EQ(table.page_hashes.find(other), nullptr) << other;
}

TEST(DecodeBrotli, CutOrAlteredBodyYieldsNothing)
{
    const PageAssets table = embedded_page_assets();
    const AssetEntry* logic = table.assets.find("/logic.js");
    ASSERT_NE(logic, nullptr);
    const std::vector<std::uint8_t> good(logic->body, logic->body + logic->body_size);
    ASSERT_TRUE(decode_brotli(good));

    // Cuts at 0, at 1, at half and one short of the end all fail, as does one extra byte after a
    // valid body.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, good.size() / 2, good.size() - 1}) {
        const std::vector<std::uint8_t> shorter(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(decode_brotli(shorter)) << "cut at " << cut;
    }
    std::vector<std::uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_FALSE(decode_brotli(longer));
    std::vector<std::uint8_t> garbage(64, 0xff);
    EXPECT_FALSE(decode_brotli(garbage));

    // Served through a table whose body was cut: nothing, never a partial file.
    const AssetEntry cut_entry{"/logic.js", logic->body, logic->body_size / 2};
    PageAssets broken = table;
    std::vector<AssetEntry> entries(table.assets.entries, table.assets.entries + table.assets.entry_count);
    const auto slot = static_cast<std::size_t>(logic - table.assets.entries);
    entries[slot] = cut_entry;
    broken.assets.entries = entries.data();
    const AssetProvider provider(broken);
    EXPECT_FALSE(provider.find_asset("/logic.js"));
    EXPECT_TRUE(provider.find_asset("/index.html"));
}

TEST(PerfectHashMap, EmptyMapFindsNothing)
{
    // A default-built map finds nothing, even for the empty key.
    const PerfectHashMap<AssetEntry> empty;
    EXPECT_EQ(empty.find("/index.html"), nullptr);
    EXPECT_EQ(empty.find(""), nullptr);
}

}  // namespace
}  // namespace qm::config
