#pragma once
// Whether something accepts TCP connections on a port of 127.0.0.1. Plain function; safe on any
// thread; blocks for at most the given time.
#include <chrono>
#include <cstdint>

namespace qm::platform {

// Opens a TCP connection to 127.0.0.1:port and closes it again at once; true when it was
// accepted within the limit.
bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace qm::platform
