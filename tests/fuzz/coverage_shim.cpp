// Coverage for libFuzzer from g++'s "-fsanitize-coverage=trace-pc": g++ calls
// __sanitizer_cov_trace_pc at the start of every basic block, but libFuzzer only reads counters
// that the compiler itself lays out (clang's inline 8-bit counters). This bridge hashes the
// caller's address into one table of 8-bit counters and hands that table to libFuzzer at start-up.
//
// Linked into everything built with the instrumentation, fuzz targets or not: outside a fuzz
// target nothing takes the table and the counters are merely counted.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end) __attribute__((weak));
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end) __attribute__((weak));

namespace {

constexpr std::size_t counter_count = std::size_t{1} << 17;
std::uint8_t counters[counter_count];
// libFuzzer wants one (address, flags) pair per counter; the addresses here only tell counters apart.
std::uintptr_t counter_addresses[2 * counter_count];

struct Registration {
    Registration()
    {
        for (std::size_t i = 0; i < counter_count; ++i)
            counter_addresses[2 * i] = i + 1;
        if (__sanitizer_cov_8bit_counters_init)
            __sanitizer_cov_8bit_counters_init(counters, counters + counter_count);
        if (__sanitizer_cov_pcs_init)
            __sanitizer_cov_pcs_init(counter_addresses, counter_addresses + 2 * counter_count);
    }
};
Registration registration;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc()
{
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    pc = (pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull;
    std::uint8_t& counter = counters[pc >> (64 - 17)];
    // Saturating, as libFuzzer's own counters: a wrap to zero would hide a hot block.
    if (counter != 0xFF)
        ++counter;
}

// g++ also reports comparisons of floating values; libFuzzer has no use for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
