/*
 * Converts a PixelView to packed RGB with to_rgb, then shrinks it with halve for as long as both
 * halved sides still reach the target. It finishes with area_average only if the size is not yet
 * exact. Because it returns an RgbPicture of exactly the target size, tests can compare it byte
 * for byte, or within a tolerance, with the fixed-point scaler's output.
 */
#pragma once
// The frame scaler as it was first written, in floating point, kept as the yardstick of the
// fixed-point one: the picture's red, green and blue bytes, halved 2 by 2 with rounding while it
// can be, then area-averaged with the float coverage weights of area_span.
#include <cstdint>
#include <vector>

#include "screen/frames/pixels.h"
#include "screen/frames/scale.h"

namespace qm::screen::test {

// 3 bytes a pixel, red, green, blue.
struct RgbPicture {
    // Row-major, width * 3 bytes a row with no padding.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

inline RgbPicture to_rgb(const PixelView& view)
{
    RgbPicture out{view.width, view.height, {}};
    out.pixels.reserve(static_cast<std::size_t>(view.width) * view.height * 3);
    for (std::uint32_t y = 0; y < view.height; ++y) {
        for (std::uint32_t x = 0; x < view.width; ++x) {
            // view.rgb does the layout conversion, so the result does not depend on the source's
            // byte order.
            const auto rgb = view.rgb(x, y);
            out.pixels.insert(out.pixels.end(), rgb.begin(), rgb.end());
        }
    }
    return out;
}

inline RgbPicture halve(const RgbPicture& picture)
{
    // An odd last column or row is dropped, so 5 by 3 becomes 2 by 1 from the first 4 columns and
    // 2 rows.
    RgbPicture out{picture.width / 2, picture.height / 2, {}};
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    const std::size_t stride = static_cast<std::size_t>(picture.width) * 3;
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint8_t* top = picture.pixels.data() + (2 * static_cast<std::size_t>(y)) * stride;
        const std::uint8_t* bottom = top + stride;
        std::uint8_t* to = out.pixels.data() + static_cast<std::size_t>(y) * out.width * 3;
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::size_t left = 2 * static_cast<std::size_t>(x) * 3;
            for (int c = 0; c < 3; ++c) {
                const unsigned sum = top[left + c] + top[left + 3 + c] + bottom[left + c] + bottom[left + 3 + c];
                // Adding 2 rounds halves up: a sum of 6 gives 2, a sum of 5 gives 1.
                to[c] = static_cast<std::uint8_t>((sum + 2) / 4);
            }
            to += 3;
        }
    }
    return out;
}

inline RgbPicture area_average(const RgbPicture& picture, FrameSize target)
{
    // Target column x covers source [x * sx, (x + 1) * sx); for 3 to 2, sx is 1.5 and column 1
    // covers 1.5 to 3.0. Spans are built once per column and row and then reused for every pixel.
    const float sx = static_cast<float>(picture.width) / static_cast<float>(target.width);
    const float sy = static_cast<float>(picture.height) / static_cast<float>(target.height);
    std::vector<SourceSpan> columns;
    for (std::uint32_t x = 0; x < target.width; ++x)
        columns.push_back(area_span(static_cast<float>(x) * sx, static_cast<float>(x + 1) * sx, picture.width));
    std::vector<SourceSpan> rows;
    for (std::uint32_t y = 0; y < target.height; ++y)
        rows.push_back(area_span(static_cast<float>(y) * sy, static_cast<float>(y + 1) * sy, picture.height));

    RgbPicture out{target.width, target.height, {}};
    out.pixels.resize(static_cast<std::size_t>(target.width) * target.height * 3);
    const std::size_t stride = static_cast<std::size_t>(picture.width) * 3;
    std::uint8_t* to = out.pixels.data();
    for (std::uint32_t y = 0; y < target.height; ++y) {
        const SourceSpan& row = rows[y];
        for (std::uint32_t x = 0; x < target.width; ++x) {
            const SourceSpan& column = columns[x];
            // Dividing by the summed weights, rather than assuming they sum to 1, keeps edge spans
            // unbiased.
            float sum = 0;
            float acc[3] = {0, 0, 0};
            for (std::size_t i = 0; i < row.weights.size(); ++i) {
                const float wr = row.weights[i];
                const std::uint8_t* line = picture.pixels.data() + (row.first + i) * stride;
                for (std::size_t j = 0; j < column.weights.size(); ++j) {
                    const float w = column.weights[j] * wr;
                    const std::uint8_t* pixel = line + (column.first + j) * 3;
                    for (int c = 0; c < 3; ++c)
                        acc[c] = acc[c] + static_cast<float>(pixel[c]) * w;
                    sum = sum + w;
                }
            }
            for (int c = 0; c < 3; ++c) {
                // Adding 0.5 before truncation rounds to nearest. The negated comparison also
                // turns NaN, as from a zero sum, into 0.
                float v = acc[c] / sum + 0.5f;
                if (!(v >= 0))
                    v = 0;
                if (v > 255)
                    v = 255;
                to[c] = static_cast<std::uint8_t>(v);
            }
            to += 3;
        }
    }
    return out;
}

inline RgbPicture reference_scale(const PixelView& view, FrameSize target)
{
    RgbPicture current = to_rgb(view);
    // Stops before a halving would undershoot the target, and the size checks keep halving from
    // reaching zero. For 3840 by 2160 to 960 by 540 it halves twice and needs no area step.
    while (current.width / 2 >= target.width && current.height / 2 >= target.height && current.width >= 2
           && current.height >= 2)
        current = halve(current);
    if (current.width != target.width || current.height != target.height)
        current = area_average(current, target);
    return current;
}

}  // namespace qm::screen::test
