#pragma once
// Screen pixels as the capture delivers them: an owned RGBA picture, and a borrowed view of 4-byte
// pixels in one of the byte orders the JPEG encoder reads directly, so that a frame goes from the
// captured image to the encoder (scaled on the way when needed) without a conversion copy.
// Plain data and pure functions; safe on any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qm::screen {

// 4 bytes a pixel (red, green, blue, alpha), rows from the top, each row from the left.
struct RgbaPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Where red, green and blue sit in a pixel's 4 bytes, by memory order; the fourth byte is unused.
enum class PixelLayout : std::uint8_t { rgbx, bgrx, xrgb, xbgr };

// The byte indices of red, green and blue in a pixel of the layout.
constexpr std::array<int, 3> rgb_offsets(PixelLayout layout)
{
    switch (layout) {
    case PixelLayout::rgbx: return {0, 1, 2};
    case PixelLayout::bgrx: return {2, 1, 0};
    case PixelLayout::xrgb: return {1, 2, 3};
    case PixelLayout::xbgr: return {3, 2, 1};
    }
    return {0, 1, 2};
}

// The layout whose red, green and blue bytes are at these indices; none for any other order.
std::optional<PixelLayout> layout_of_offsets(int red, int green, int blue);

// The layout of an X image's pixels: 32 bits a pixel, each mask 8 bits wide on a byte boundary,
// read in the image's byte order (least significant byte first or not). None when the encoder
// cannot read the pixels as they are and they must be converted.
std::optional<PixelLayout> layout_of_x_pixels(int bits_per_pixel, bool lsb_first, unsigned long red_mask,
                                              unsigned long green_mask, unsigned long blue_mask);

// Pixels borrowed from their owner: `height` rows of `stride` bytes, each with `width` pixels of
// 4 bytes in `layout`. Valid only as long as the owner says.
struct PixelView {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    PixelLayout layout = PixelLayout::rgbx;

    // Red, green and blue of pixel (x, y); x and y must be inside.
    std::array<std::uint8_t, 3> rgb(std::uint32_t x, std::uint32_t y) const
    {
        const std::uint8_t* pixel = data + y * stride + static_cast<std::size_t>(x) * 4;
        const auto at = rgb_offsets(layout);
        return {pixel[at[0]], pixel[at[1]], pixel[at[2]]};
    }
};

// A view of the picture's pixels (alpha in the unused byte); the picture must outlive it. The
// caller checks the byte count first.
inline PixelView view_of(const RgbaPicture& picture)
{
    return {picture.pixels.data(), picture.width, picture.height, static_cast<std::size_t>(picture.width) * 4,
            PixelLayout::rgbx};
}

}  // namespace qm::screen
