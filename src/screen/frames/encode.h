#pragma once
// Screen frames: the RGBA picture a capture delivers and its encoding into a JPEG of at most 1600
// pixels of width (exact 2 by 2 halving while it can, then an area average), at quality 65.
// Pure functions; safe on any thread (the session's eyes thread calls them).
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qm::screen {

inline constexpr std::uint32_t max_frame_width = 1600;
inline constexpr int frame_quality = 65;

// 4 bytes a pixel (red, green, blue, alpha), rows from the top, each row from the left.
struct RgbaPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

struct CapturedFrame {
    std::vector<std::uint8_t> jpeg;  // a complete JPEG file
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The source pixels one output column (or row) of the area average covers.
struct SourceSpan {
    std::uint64_t first = 0;
    std::vector<float> weights;  // coverage of first, first + 1, ...; never empty
};

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The size a picture is encoded at: unchanged up to 1600 wide; else 1600 by the nearest whole
// height (halves up), at least 1.
FrameSize target_frame_size(std::uint32_t width, std::uint32_t height);

// The weights of source indices first .. end - 1 for the interval [lo, hi).
std::vector<float> coverage_weights(float lo, float hi, std::uint64_t first, std::uint64_t end);
// The span of [lo, hi) over a source of n (at least 1) pixels.
SourceSpan area_span(float lo, float hi, std::uint64_t n);

// The picture as RGB at the target size: alpha dropped, then halved, then area-averaged.
// Exposed for tests; `encode_frame` uses it.
struct RgbPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // 3 bytes a pixel
};
RgbPicture scale_to_target(const RgbaPicture& picture, FrameSize target);

// The JPEG of the picture, or "bad_picture" (empty, or a byte count that is not width x height x
// 4, or a target height beyond 65535) or "encode_failed".
std::expected<CapturedFrame, std::string> encode_frame(const RgbaPicture& picture);

}  // namespace qm::screen
