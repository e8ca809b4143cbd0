#pragma once
// Ids: the check of plain ids and the mapping of random bytes to id text. Pure functions apart
// from random_bytes, which reads the operating system's random source. Safe on any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// True REFUSES the id: the text holds a byte that is not an ASCII letter, digit, '-' or '_'
// (every byte of a multi-byte character counts). The empty text gives false; callers check
// length and prefix themselves. Read it as "has a character that is not allowed":
//     if (check_plain_id(id)) return refuse("bad id");
[[nodiscard]] bool check_plain_id(std::string_view text);

// One character a byte: "abcdefghijklmnopqrstuvwxyz0123456789"[b % 36], in the order of the bytes.
[[nodiscard]] std::string random_id_text(std::span<const std::uint8_t> bytes);

// n bytes from the operating system's random source. A source that fails ends the program with
// the fault text given (callers that draw secrets name their own).
[[nodiscard]] std::vector<std::uint8_t> random_bytes(std::size_t n, std::string_view fault = "no random source");

// random_id_text of n fresh random bytes.
[[nodiscard]] std::string fresh_random_id_text(std::size_t n);

}  // namespace qm
