#pragma once
// Shrinking screen frames to the encoded size: exact 2 by 2 halving while the picture is at least
// twice the target in both directions, then an area average over the remaining factor. Both steps
// are folded into one separable set of fixed-point weights per axis, applied in two passes (rows,
// then columns) straight from the captured pixels; the result stays within one level of the same
// computation done in floating point with rounding after each halving.
//
// Threads: a FrameScaler belongs to one thread (the session's eyes thread); the free functions are
// pure and safe on any thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "screen/frames/pixels.h"

namespace qm::screen {

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The source pixels one output column (or row) of the area average covers.
struct SourceSpan {
    std::uint64_t first = 0;
    std::vector<float> weights;  // coverage of first, first + 1, ...; never empty
};

// The weights of source indices first .. end - 1 for the interval [lo, hi).
std::vector<float> coverage_weights(float lo, float hi, std::uint64_t first, std::uint64_t end);
// The span of [lo, hi) over a source of n (at least 1) pixels.
SourceSpan area_span(float lo, float hi, std::uint64_t n);

// How many exact halvings come before the area average when `from` shrinks to `to`: while half
// the current size is at least the target in both directions and both sizes are at least 2.
int halving_steps(FrameSize from, FrameSize to);

class FrameScaler {
public:
    FrameScaler();
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // The source at the target size (no larger than the source in either direction, neither 0),
    // in the source's layout. The pixels are the scaler's and stay valid until its next call.
    // The weights and buffers are kept and made again only when a size changes.
    PixelView scale(const PixelView& source, FrameSize target);

private:
    // One axis's weights: output i takes `taps` source indices from `first[i]`, with the weights
    // from i x taps in `weights` (fixed point; each output's weights sum to 1 << 14, padded with zeros to `taps`).
    struct Axis {
        std::vector<std::uint32_t> first;
        std::vector<std::int16_t> weights;
        std::vector<std::int32_t> pairs;  // the weights two by two, (taps + 1) / 2 an output
        std::vector<std::int32_t> lanes;  // the pairs laid out as the second pass loads them
        std::uint32_t taps = 0;
    };
    static Axis make_axis(std::uint32_t source, std::uint32_t target, int halvings);
    void prepare(FrameSize from, FrameSize to);

    FrameSize m_from;
    FrameSize m_to;
    Axis m_columns;
    Axis m_rows;
    // One row of the first pass: each byte of the columns read as a weighted sum, 8.7 fixed point.
    std::unique_ptr<std::int16_t[]> m_row;
    std::vector<const std::uint8_t*> m_sources;  // the source rows of one output row
    std::unique_ptr<std::uint8_t[]> m_out;
    std::size_t m_out_capacity = 0;
};

}  // namespace qm::screen
