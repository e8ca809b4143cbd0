/*
 * Serves the compressed asset table built at program build time. Lookups go through the
 * perfect-hash maps, and decode_brotli inflates a body on every find_asset call.
 * render_page_policy merges a page's hashes, as policy_hashes_for lists them, into a copy of the
 * configured policy.
 */
#include "config/assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace qm::config {

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stored)
{
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return std::nullopt;

    // The buffer starts at the stream's size, at least 64 bytes, and doubles whenever the decoder
    // has filled it: a 100-byte stream that inflates to 500 bytes grows 100, 200, 400, 800 and is
    // cut to 500 at the end.
    std::vector<std::uint8_t> out(std::max<std::size_t>(stored.size(), 64));
    std::size_t written = 0;
    const std::uint8_t* next_in = stored.data();
    std::size_t avail_in = stored.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        if (written == out.size())
            out.resize(out.size() * 2);
        std::uint8_t* next_out = out.data() + written;
        std::size_t avail_out = out.size() - written;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is what remains after this call, so this gives the total written since the
        // start.
        written = out.size() - avail_out;
    }
    BrotliDecoderDestroyInstance(state);

    // An early end of input leaves the decoder asking for more; bytes after the end of the
    // stream mean the body is not the one stream it should be. Either way: nothing.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
        return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<std::vector<std::uint8_t>> AssetProvider::find_asset(std::string_view key) const
{
    const AssetEntry* entry = m_assets.assets.find(key);
    if (!entry)
        return std::nullopt;
    return decode_brotli(entry->stored());
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetProvider::list_assets() const
{
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    // Entries come out in the slot order chosen by the hash layout, not in the order the files
    // were given.
    out.reserve(m_assets.assets.entry_count);
    for (const AssetEntry& entry : m_assets.assets.all())
        out.emplace_back(entry.key, entry.stored());
    return out;
}

std::vector<PolicyHash> AssetProvider::policy_hashes_for(std::string_view page_key) const
{
    std::vector<PolicyHash> out(m_assets.global_hashes, m_assets.global_hashes + m_assets.global_hash_count);
    if (const PageHashEntry* page = m_assets.page_hashes.find(page_key))
        out.insert(out.end(), page->hashes, page->hashes + page->hash_count);
    return out;
}

std::string render_page_policy(const CspMap& csp, std::span<const PolicyHash> hashes)
{
    CspMap served = csp;
    const auto add_hashes = [&](const char* directive, PolicyHashKind kind) {
        std::vector<std::string> added;
        for (const PolicyHash& h : hashes) {
            if (h.kind == kind)
                added.emplace_back(h.hash);
        }
        // With no hash of this kind the directive is left exactly as configured, with no "'self'"
        // added.
        if (added.empty())
            return;
        std::vector<std::string> sources;
        // A directive held as one string becomes a list here, which renders the same; a missing
        // directive is created.
        if (auto it = served.find(directive); it != served.end())
            sources = csp_source_list(it->second);
        if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
            sources.insert(sources.begin(), "'self'");
        sources.insert(sources.end(), added.begin(), added.end());
        served[directive] = std::move(sources);
    };
    add_hashes("script-src", PolicyHashKind::script);
    add_hashes("style-src", PolicyHashKind::style);
    return render_csp(served);
}

}  // namespace qm::config
