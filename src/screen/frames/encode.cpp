#include "screen/frames/encode.h"

#include <cmath>
#include <limits>
#include <memory>

#include <turbojpeg.h>

namespace qm::screen {

namespace {

// floor or ceil of a float as an unsigned index: negative gives 0, beyond the range the largest.
std::uint64_t to_index(float value)
{
    if (!(value > 0))
        return 0;
    if (value >= 18446744073709551615.0f)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

RgbPicture drop_alpha(const RgbaPicture& picture)
{
    RgbPicture out{picture.width, picture.height, {}};
    const std::size_t count = static_cast<std::size_t>(picture.width) * picture.height;
    out.pixels.resize(count * 3);
    const std::uint8_t* in = picture.pixels.data();
    std::uint8_t* to = out.pixels.data();
    for (std::size_t i = 0; i < count; ++i) {
        to[0] = in[0];
        to[1] = in[1];
        to[2] = in[2];
        in += 4;
        to += 3;
    }
    return out;
}

RgbPicture halve(const RgbPicture& picture)
{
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
                to[c] = static_cast<std::uint8_t>((sum + 2) / 4);
            }
            to += 3;
        }
    }
    return out;
}

RgbPicture area_average(const RgbPicture& picture, FrameSize target)
{
    const float sx = static_cast<float>(picture.width) / static_cast<float>(target.width);
    const float sy = static_cast<float>(picture.height) / static_cast<float>(target.height);
    std::vector<SourceSpan> columns;
    columns.reserve(target.width);
    for (std::uint32_t x = 0; x < target.width; ++x)
        columns.push_back(area_span(static_cast<float>(x) * sx, static_cast<float>(x + 1) * sx, picture.width));
    std::vector<SourceSpan> rows;
    rows.reserve(target.height);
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
            float sum = 0;
            float acc[3] = {0, 0, 0};
            for (std::size_t i = 0; i < row.weights.size(); ++i) {
                const float wr = row.weights[i];
                const std::uint8_t* line = picture.pixels.data() + (row.first + i) * stride;
                for (std::size_t j = 0; j < column.weights.size(); ++j) {
                    const float w = column.weights[j] * wr;
                    const std::uint8_t* pixel = line + (column.first + j) * 3;
                    acc[0] = acc[0] + static_cast<float>(pixel[0]) * w;
                    acc[1] = acc[1] + static_cast<float>(pixel[1]) * w;
                    acc[2] = acc[2] + static_cast<float>(pixel[2]) * w;
                    sum = sum + w;
                }
            }
            for (int c = 0; c < 3; ++c) {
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

struct CompressorCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

FrameSize target_frame_size(std::uint32_t width, std::uint32_t height)
{
    if (width <= max_frame_width)
        return {width, height};
    const std::uint64_t h = (static_cast<std::uint64_t>(height) * max_frame_width + width / 2) / width;
    const std::uint64_t capped =
        h > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max() : h;
    return {max_frame_width, capped == 0 ? 1u : static_cast<std::uint32_t>(capped)};
}

std::vector<float> coverage_weights(float lo, float hi, std::uint64_t first, std::uint64_t end)
{
    std::vector<float> weights;
    for (std::uint64_t k = first; k < end; ++k) {
        const float left = static_cast<float>(k);
        const float right = static_cast<float>(k + 1);
        const float w = std::min(hi, right) - std::max(lo, left);
        weights.push_back(std::max(0.0f, w));
    }
    return weights;
}

SourceSpan area_span(float lo, float hi, std::uint64_t n)
{
    std::uint64_t first = to_index(std::floor(lo));
    if (first > n - 1)
        first = n - 1;
    std::uint64_t end = to_index(std::ceil(hi));
    if (end < first + 1)
        end = first + 1;
    else if (end > n)
        end = n;
    return SourceSpan{first, coverage_weights(lo, hi, first, end)};
}

RgbPicture scale_to_target(const RgbaPicture& picture, FrameSize target)
{
    RgbPicture current = drop_alpha(picture);
    while (current.width / 2 >= target.width && current.height / 2 >= target.height && current.width >= 2
           && current.height >= 2)
        current = halve(current);
    if (current.width != target.width || current.height != target.height)
        current = area_average(current, target);
    return current;
}

std::expected<CapturedFrame, std::string> encode_frame(const RgbaPicture& picture)
{
    if (picture.width == 0 || picture.height == 0
        || picture.pixels.size() != static_cast<std::uint64_t>(picture.width) * picture.height * 4)
        return std::unexpected(std::string("bad_picture"));
    const FrameSize target = target_frame_size(picture.width, picture.height);
    if (target.height > 65535)
        return std::unexpected(std::string("bad_picture"));
    // A picture that keeps its size goes to the encoder as it is, the alpha bytes skipped there,
    // which gives the same JPEG as dropping them first without the copy.
    const bool keeps_size = target.width == picture.width && target.height == picture.height;
    RgbPicture rgb;
    if (!keeps_size)
        rgb = scale_to_target(picture, target);
    const std::uint8_t* samples = keeps_size ? picture.pixels.data() : rgb.pixels.data();

    std::unique_ptr<void, CompressorCloser> compressor(tjInitCompress());
    if (!compressor)
        return std::unexpected(std::string("encode_failed"));
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int failed =
        tjCompress2(compressor.get(), samples, static_cast<int>(target.width), 0, static_cast<int>(target.height),
                    keeps_size ? TJPF_RGBX : TJPF_RGB, &out, &size, TJSAMP_420, frame_quality, 0);
    if (failed != 0 || !out) {
        tjFree(out);
        return std::unexpected(std::string("encode_failed"));
    }
    CapturedFrame frame;
    frame.jpeg.reserve(static_cast<std::size_t>(target.width) * target.height * 3 / 8);
    frame.jpeg.assign(out, out + size);
    tjFree(out);
    frame.width = target.width;
    frame.height = target.height;
    return frame;
}

}  // namespace qm::screen
