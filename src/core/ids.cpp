#include "core/ids.h"

#include <cerrno>
#include <cstdlib>

#include <sys/random.h>

#include "core/guarded.h"

namespace qm {

namespace {

constexpr std::string_view id_alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

bool is_plain_id_byte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool check_plain_id(std::string_view text)
{
    for (char c : text) {
        if (!is_plain_id_byte(static_cast<unsigned char>(c)))
            return true;
    }
    return false;
}

std::string random_id_text(std::span<const std::uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (std::uint8_t b : bytes)
        text += id_alphabet[b % id_alphabet.size()];
    return text;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::string_view fault)
{
    std::vector<std::uint8_t> bytes(n);
    std::size_t filled = 0;
    while (filled < n) {
        ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // The kernel's random source is always there on the systems we run on; ids made from
        // anything weaker could collide or be guessed, so this is a broken invariant.
        end_program_for_fault(fault);
    }
    return bytes;
}

std::string fresh_random_id_text(std::size_t n)
{
    return random_id_text(random_bytes(n));
}

}  // namespace qm
