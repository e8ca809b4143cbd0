#pragma once
// Text rules of the file tools: the size limit of a text file, what counts as binary, and the
// line ends a file keeps. Pure functions; safe on any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::code {

inline constexpr std::uint64_t max_text_file_bytes = 524288;
inline constexpr std::size_t binary_probe_bytes = 8000;

// A NUL byte among the first 8000 bytes.
bool is_binary(std::string_view bytes);
// Holds at least one "\r\n" and every "\n" follows a "\r".
bool uses_crlf(std::string_view text);
// Every "\r\n" to "\n".
std::string crlf_to_lf(std::string_view text);
// Every "\r\n" to "\n", then every "\n" to "\r\n".
std::string to_crlf(std::string_view text);

}  // namespace qm::code
