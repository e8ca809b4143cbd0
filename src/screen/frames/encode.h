#pragma once
// Screen frames: captured pixels encoded as a JPEG of at most 1600 pixels of width (shrunk as
// scale.h says), at quality 65 with 4:2:0 chroma. A picture that keeps its size is read by the
// encoder in the pixels' own byte order; a shrunk one reaches it as the scaler's YCbCr planes.
//
// Threads: a FrameEncoder belongs to one thread, the session's eyes thread, which keeps it for the
// whole session so that one compressor, one output buffer and the scaling buffers serve every
// frame. encode_frame and target_frame_size are safe on any thread.
#include <cstdint>
#include <expected>
#include <vector>

#include "screen/codes/result_code.h"
#include "screen/frames/pixels.h"
#include "screen/frames/scale.h"

namespace qm::screen {

inline constexpr std::uint32_t max_frame_width = 1600;
inline constexpr int frame_quality = 65;

struct CapturedFrame {
    std::vector<std::uint8_t> jpeg;  // a complete JPEG file
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size a picture is encoded at: unchanged up to 1600 wide; else 1600 by the nearest whole
// height (halves up), at least 1.
FrameSize target_frame_size(std::uint32_t width, std::uint32_t height);

class FrameEncoder {
public:
    FrameEncoder();
    ~FrameEncoder();
    FrameEncoder(const FrameEncoder&) = delete;
    FrameEncoder& operator=(const FrameEncoder&) = delete;

    // The JPEG of the pixels, or bad_picture (no pixels, a width or height of 0, rows shorter than
    // their pixels, or a target height beyond 65535) or encode_failed. The pixels' rows may still be
    // arriving: a shrunk picture is scaled as they come, one that keeps its size waits for all;
    // capture_failed when their wait fails.
    std::expected<CapturedFrame, ResultCode> encode(const PixelView& pixels, RowsReady& rows = all_rows_ready());

private:
    void* m_compressor = nullptr;
    unsigned char* m_jpeg = nullptr;  // the encoder's output, large enough for any JPEG of its size
    unsigned long m_jpeg_capacity = 0;
    FrameScaler m_scaler;
};

// The JPEG of the picture with an encoder of its own, or bad_picture (also for a byte count that is
// not width x height x 4) or encode_failed.
std::expected<CapturedFrame, ResultCode> encode_frame(const RgbaPicture& picture);

}  // namespace qm::screen
