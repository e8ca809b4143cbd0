#pragma once
// The embedded page assets: the banner page's files, Brotli-compressed into a constant table
// when the program is built, with the Content Security Policy hashes of its scripts.
//
// Threads: the table is constant and the provider is never written after it is made, so every
// operation may be called from any thread at the same time. find_asset decodes on each call into
// a buffer that the caller owns; the paths, bodies and hash records handed out are borrowed from
// the constant table and live as long as the process.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/csp.h"
#include "config/perfect_hash.h"

namespace qm::config {

// A constant map whose keys each own one slot (see perfect_hash.h). Entry is a record whose
// first member, `key`, is the text looked up.
template <class Entry> struct PerfectHashMap {
    const Displacement* displacements = nullptr;
    std::size_t displacement_count = 0;
    const Entry* entries = nullptr;
    std::size_t entry_count = 0;
    std::uint64_t hash_key = 0;

    // One hash, one displacement pair, one comparison; allocates nothing.
    const Entry* find(std::string_view key) const
    {
        if (displacement_count == 0 || entry_count == 0)
            return nullptr;
        const HashParts parts = split_hash(keyed_hash(hash_key, key));
        const Displacement d = displacements[parts.g % displacement_count];
        const Entry& entry = entries[displaced_slot(parts, d, entry_count)];
        if (entry.key != key)
            return nullptr;
        return &entry;
    }

    std::span<const Entry> all() const { return {entries, entry_count}; }
};

// One embedded file: its path ("/" + path inside the page folder) and its Brotli stream.
struct AssetEntry {
    std::string_view key;
    const std::uint8_t* body;
    std::size_t body_size;

    std::span<const std::uint8_t> stored() const { return {body, body_size}; }
};

enum class PolicyHashKind { script, style };

// One Content Security Policy hash source: "'sha256-" + Base64 of the digest + "'".
struct PolicyHash {
    PolicyHashKind kind;
    std::string_view hash;
};

// A page's own hash records, beside those that hold for every page.
struct PageHashEntry {
    std::string_view key;
    const PolicyHash* hashes;
    std::size_t hash_count;
};

// The twelve words that describe the constant asset table.
struct PageAssets {
    PerfectHashMap<AssetEntry> assets;
    const PolicyHash* global_hashes = nullptr;
    std::size_t global_hash_count = 0;
    PerfectHashMap<PageHashEntry> page_hashes;
};

// The table generated from the screen/ folder when the program was built.
PageAssets embedded_page_assets();

// Decodes one complete Brotli stream. Nothing when the stream is malformed, ends early or is
// followed by further bytes; never a partial result.
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stored);

// The operations through which the desktop layer serves the embedded page.
class AssetProvider {
public:
    explicit AssetProvider(const PageAssets& assets) : m_assets(assets) {}

    // The decoded body of the asset at `key` (e.g. "/index.html"), or nothing when the key is
    // not in the table or its body does not decode. Nothing is cached.
    std::optional<std::vector<std::uint8_t>> find_asset(std::string_view key) const;

    // Every asset as (path, stored body) in table order; the bodies stay compressed.
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const;

    // The global hashes in order, then the page's own ones (none when it has no entry).
    std::vector<PolicyHash> policy_hashes_for(std::string_view page_key) const;

private:
    PageAssets m_assets;
};

// The policy text for a served page: the configured policy with the page's script hashes added
// to "script-src" and its style hashes to "style-src" ("'self'" put first where a directive that
// receives a hash lacks it), rendered as a header value. The desktop layer puts it into the
// served HTML as a CSP meta element.
std::string render_page_policy(const CspMap& csp, std::span<const PolicyHash> hashes);

}  // namespace qm::config
