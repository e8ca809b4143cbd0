#pragma once
// Shrinking screen frames to the encoded size: exact 2 by 2 halving while the picture is at least
// twice the target in both directions, then an area average over the remaining factor. Both steps
// are folded into one separable set of fixed-point weights per axis, applied in two passes (rows,
// then columns) straight from the captured pixels; the result stays within one level of the same
// computation done in floating point with rounding after each halving.
//
// Threads: a FrameScaler belongs to one thread (the session's eyes thread); the free functions are
// pure and safe on any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "screen/frames/capture.h"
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

// A 4:2:0 picture in JPEG's YCbCr, as three planes borrowed from their owner: luma at the full
// size, blue and red chroma at half the size in each direction (odd sizes rounded up, the last
// column or row standing in for the missing one), each `stride` bytes a row.
struct YuvPlanes {
    std::array<const std::uint8_t*, 3> planes{};
    std::array<int, 3> strides{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Which kernels a scaler runs: the processor's best, or the plain loops every processor has. Both
// give the same bytes; the choice is there so that tests can compare them.
enum class ScaleKernels : std::uint8_t { best, plain };

class FrameScaler {
public:
    explicit FrameScaler(ScaleKernels kernels = ScaleKernels::best);
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // Whether the scaler runs the vector kernels (the best ones, on a processor that has them).
    bool runs_vector_kernels() const;

    // The source at the target size (no larger than the source in either direction, neither 0),
    // in the source's layout. The pixels are the scaler's and stay valid until its next call.
    // The weights and buffers are kept and made again only when a size changes.
    PixelView scale(const PixelView& source, FrameSize target);

    // The same picture as planes of luma and 4:2:0 chroma, converted as JPEG's YCbCr from the
    // scaled values before they are rounded to bytes, and chroma averaged over each 2 by 2 block.
    // A JPEG encoder compresses them without a colour conversion or downsampling of its own. The
    // planes are the scaler's and stay valid until its next call.
    YuvPlanes scale_to_yuv(const PixelView& source, FrameSize target);
    // The same from a source whose rows are still arriving: each pair of output rows waits for the
    // source rows it reads, and no other row is read. None when the rows' wait fails.
    std::optional<YuvPlanes> scale_to_yuv(const PixelView& source, FrameSize target, RowsReady& rows);

private:
    // One axis's weights: output i takes `taps` source indices from `first[i]`, with the weights
    // from i x taps in `weights` (0.15 fixed point, each output's summing to 1, padded with zeros
    // to `taps`); `spread` has them as the second pass's vector kernel multiplies them.
    struct Axis {
        std::vector<std::uint32_t> first;
        std::vector<std::int16_t> weights;
        std::vector<std::int16_t> spread;
        std::uint32_t taps = 0;
    };
    static Axis make_axis(std::uint32_t source, std::uint32_t target, int halvings);
    void prepare(const PixelView& source, FrameSize to);
    // How many source rows from the top output rows y and y + 1 (or y alone, when it is the last) read.
    std::uint32_t rows_needed(std::uint32_t y) const;
    // Output rows y and y + 1 at 16 bits a byte (8.7 fixed point), into `top` and `bottom`; row y
    // again into `bottom` when y is the last.
    void scale_rows(const PixelView& source, std::uint32_t y, std::int16_t* top, std::int16_t* bottom);

    // The kernels of both passes and of the YCbCr conversion, picked once when the scaler is made.
    struct Kernels;
    static const Kernels& pick_kernels(ScaleKernels kernels);

    const Kernels* m_kernels;
    FrameSize m_from;
    FrameSize m_to;
    Axis m_columns;
    Axis m_rows;
    // Two rows of the first pass: each byte of the columns read as a weighted sum, 8.7 fixed point.
    std::unique_ptr<std::int16_t[]> m_row;
    // Two output rows of the second pass, 8.7 fixed point, each with one pixel more than the
    // target's width (a copy of the last one, which 4:2:0 chroma of an odd width averages in).
    std::unique_ptr<std::int16_t[]> m_scaled;
    std::vector<const std::uint8_t*> m_sources;  // the source rows of one output row
    std::unique_ptr<std::uint8_t[]> m_out;
    std::size_t m_out_capacity = 0;
};

}  // namespace qm::screen
