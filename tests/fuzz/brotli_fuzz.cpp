// The Brotli decoder of the embedded page. Any bytes give either the one complete stream's
// output or nothing; a stream with bytes after its end is nothing; and any bytes compressed
// decode back to themselves.
#include "fuzz_support.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <vector>

#include "config/assets.h"

namespace {

// The embedded bodies are made by the build and small; a random stream can ask for gigabytes,
// which is no fault of the decoder. Streams that expand past this are left out.
constexpr std::size_t max_output_bytes = std::size_t{64} << 20;

bool expands_past_limit(std::span<const std::uint8_t> stored)
{
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    QM_FUZZ_CHECK(state != nullptr);
    std::vector<std::uint8_t> sink(1 << 16);
    std::size_t total = 0;
    const std::uint8_t* next_in = stored.data();
    std::size_t avail_in = stored.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && total <= max_output_bytes) {
        std::uint8_t* next_out = sink.data();
        std::size_t avail_out = sink.size();
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        total += sink.size() - avail_out;
    }
    BrotliDecoderDestroyInstance(state);
    return total > max_output_bytes;
}

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes, int quality)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    QM_FUZZ_CHECK(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(),
                                        &size, out.data())
                  == BROTLI_TRUE);
    out.resize(size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> input(data, size);

    if (!expands_past_limit(input)) {
        auto decoded = qm::config::decode_brotli(input);
        if (decoded) {
            // The same stream with one more byte is not one stream any more.
            std::vector<std::uint8_t> longer(input.begin(), input.end());
            longer.push_back(0);
            QM_FUZZ_CHECK(!qm::config::decode_brotli(longer).has_value());
        }
    }

    const auto packed = compress(input, static_cast<int>(size % 10));
    auto unpacked = qm::config::decode_brotli(packed);
    QM_FUZZ_CHECK(unpacked.has_value());
    QM_FUZZ_CHECK(std::equal(unpacked->begin(), unpacked->end(), input.begin(), input.end()));
    if (!packed.empty()) {
        const std::span<const std::uint8_t> cut(packed.data(), packed.size() - 1);
        QM_FUZZ_CHECK(!qm::config::decode_brotli(cut).has_value());
    }
    return 0;
}
