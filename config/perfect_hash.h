#pragma once
// The hash behind the embedded constant tables. Shared by the build-time generator, which picks
// a hash key and displacement pairs so that every key has its own slot, and by the run-time
// lookup, which must compute exactly the same slot. Pure functions; any thread.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::config {

// One displacement pair of a perfect-hash table.
struct Displacement {
    std::uint32_t d1;
    std::uint32_t d2;
};

// A 64-bit hash of the key's bytes under a 64-bit hash key: FNV-1a from a keyed start, then a
// finalising mix so that every bit of the result depends on every input byte.
constexpr std::uint64_t keyed_hash(std::uint64_t hash_key, std::string_view bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ULL ^ hash_key;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= bytes.size();
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

// The three parts of a hash: which displacement pair, and the two factors that the pair turns
// into a slot.
struct HashParts {
    std::uint32_t g;
    std::uint32_t f1;
    std::uint32_t f2;
};

constexpr HashParts split_hash(std::uint64_t h)
{
    return {static_cast<std::uint32_t>(h >> 42), static_cast<std::uint32_t>((h >> 21) & 0x1fffff),
            static_cast<std::uint32_t>(h & 0x1fffff)};
}

// The slot that a displacement pair gives a hash; the arithmetic wraps at 32 bits on purpose.
constexpr std::size_t displaced_slot(const HashParts& parts, Displacement d, std::size_t entry_count)
{
    const std::uint32_t mixed = d.d2 + parts.f1 * d.d1 + parts.f2;
    return static_cast<std::size_t>(mixed) % entry_count;
}

}  // namespace qm::config
