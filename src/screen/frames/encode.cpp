/*
 * Turns captured pixels into JPEG frames with TurboJPEG at 4:2:0 and frame_quality. A picture
 * wider than max_frame_width is shrunk by the scaler straight into YCbCr planes, row pair by row
 * pair as its rows arrive, and compressed from those planes. A picture that keeps its size is
 * compressed from its own bytes once every row has arrived. FrameEncoder keeps its compressor and
 * output buffer between calls, and encode_frame builds a one-off encoder for a single RGBA
 * picture.
 */
#include "screen/frames/encode.h"

#include <limits>

#include <turbojpeg.h>

namespace qm::screen {

namespace {

// Maps each layout to the TurboJPEG format with the same byte order; a value outside the
// enumeration falls through to RGBX.
int pixel_format(PixelLayout layout)
{
    switch (layout) {
    case PixelLayout::rgbx: return TJPF_RGBX;
    case PixelLayout::bgrx: return TJPF_BGRX;
    case PixelLayout::xrgb: return TJPF_XRGB;
    case PixelLayout::xbgr: return TJPF_XBGR;
    }
    return TJPF_RGBX;
}

}  // namespace

FrameSize target_frame_size(std::uint32_t width, std::uint32_t height)
{
    if (width <= max_frame_width)
        return {width, height};
    // Rounds to the nearest height in 64 bits, since height times 1600 can pass 32 bits; 3840 by
    // 2160 gives (3456000 + 1920) / 3840 = 900.
    const std::uint64_t h = (static_cast<std::uint64_t>(height) * max_frame_width + width / 2) / width;
    const std::uint64_t capped =
        h > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max() : h;
    // A very flat picture can round to 0, as 4000 by 1 does with (1600 + 2000) / 4000, so the
    // height is raised to 1.
    return {max_frame_width, capped == 0 ? 1u : static_cast<std::uint32_t>(capped)};
}

FrameEncoder::FrameEncoder() = default;

FrameEncoder::~FrameEncoder()
{
    if (m_compressor)
        tjDestroy(m_compressor);
    tjFree(m_jpeg);
}

std::expected<CapturedFrame, ResultCode> FrameEncoder::encode(const PixelView& pixels, RowsReady& rows)
{
    // TurboJPEG takes the row pitch as an int, so a larger stride is refused here rather than
    // truncated.
    if (!pixels.data || pixels.width == 0 || pixels.height == 0
        || pixels.stride < static_cast<std::size_t>(pixels.width) * 4
        || pixels.stride > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(ResultCode::bad_picture);
    const FrameSize target = target_frame_size(pixels.width, pixels.height);
    // A JPEG frame header holds each dimension in 16 bits.
    if (target.height > 65535)
        return std::unexpected(ResultCode::bad_picture);

    const bool scaled = target != FrameSize{pixels.width, pixels.height};

    // Created on first use, and again after a failed compression discarded it.
    if (!m_compressor)
        m_compressor = tjInitCompress();
    if (!m_compressor)
        return std::unexpected(ResultCode::encode_failed);
    // With TJFLAG_NOREALLOC the compressor cannot grow the buffer, so it must already hold
    // tjBufSize's worst case; -1 signals an error.
    const unsigned long needed = tjBufSize(static_cast<int>(target.width), static_cast<int>(target.height), TJSAMP_420);
    if (needed == static_cast<unsigned long>(-1))
        return std::unexpected(ResultCode::encode_failed);
    if (needed > m_jpeg_capacity) {
        tjFree(m_jpeg);
        m_jpeg = tjAlloc(static_cast<int>(needed));
        // On a failed allocation the capacity drops to 0, so the next frame allocates again.
        m_jpeg_capacity = m_jpeg ? needed : 0;
        if (!m_jpeg)
            return std::unexpected(ResultCode::encode_failed);
    }
    // Goes in as the buffer's capacity and comes back as the JPEG's length.
    unsigned long size = m_jpeg_capacity;
    int failed = 0;
    if (scaled) {
        // The scaler writes the encoder's own planes, so it converts and downsamples nothing.
        const std::optional<YuvPlanes> planes = m_scaler.scale_to_yuv(pixels, target, rows);
        if (!planes)
            return std::unexpected(ResultCode::capture_failed);
        const unsigned char* sources[3] = {planes->planes[0], planes->planes[1], planes->planes[2]};
        failed = tjCompressFromYUVPlanes(m_compressor, sources, static_cast<int>(target.width), planes->strides.data(),
                                         static_cast<int>(target.height), TJSAMP_420, &m_jpeg, &size, frame_quality,
                                         TJFLAG_NOREALLOC);
    } else {
        // tjCompress2 reads the whole image, so every row must be present first.
        if (!rows.wait(pixels.height))
            return std::unexpected(ResultCode::capture_failed);
        failed = tjCompress2(m_compressor, pixels.data, static_cast<int>(target.width), static_cast<int>(pixels.stride),
                             static_cast<int>(target.height), pixel_format(pixels.layout), &m_jpeg, &size, TJSAMP_420,
                             frame_quality, TJFLAG_NOREALLOC);
    }
    if (failed != 0) {
        // A compressor that failed starts afresh with the next frame.
        tjDestroy(m_compressor);
        m_compressor = nullptr;
        return std::unexpected(ResultCode::encode_failed);
    }
    CapturedFrame frame;
    // Copied out, since the next frame overwrites m_jpeg.
    frame.jpeg.assign(m_jpeg, m_jpeg + size);
    frame.width = target.width;
    frame.height = target.height;
    return frame;
}

std::expected<CapturedFrame, ResultCode> encode_frame(const RgbaPicture& picture)
{
    if (picture.width == 0 || picture.height == 0
        || picture.pixels.size() != static_cast<std::uint64_t>(picture.width) * picture.height * 4)
        return std::unexpected(ResultCode::bad_picture);
    FrameEncoder encoder;
    return encoder.encode(view_of(picture));
}

}  // namespace qm::screen
