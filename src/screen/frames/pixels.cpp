#include "screen/frames/pixels.h"

#include <bit>

namespace qm::screen {

namespace {

// The byte (0 for the lowest value bits) a mask of 8 bits on a byte boundary covers; none else.
std::optional<int> mask_byte(unsigned long mask)
{
    if (std::popcount(mask) != 8)
        return std::nullopt;
    const int shift = std::countr_zero(mask);
    if (shift % 8 != 0 || shift > 24)
        return std::nullopt;
    return shift / 8;
}

}  // namespace

std::optional<PixelLayout> layout_of_offsets(int red, int green, int blue)
{
    for (PixelLayout layout : {PixelLayout::rgbx, PixelLayout::bgrx, PixelLayout::xrgb, PixelLayout::xbgr}) {
        const auto at = rgb_offsets(layout);
        if (at[0] == red && at[1] == green && at[2] == blue)
            return layout;
    }
    return std::nullopt;
}

std::optional<PixelLayout> layout_of_x_pixels(int bits_per_pixel, bool lsb_first, unsigned long red_mask,
                                              unsigned long green_mask, unsigned long blue_mask)
{
    if (bits_per_pixel != 32)
        return std::nullopt;
    const auto red = mask_byte(red_mask);
    const auto green = mask_byte(green_mask);
    const auto blue = mask_byte(blue_mask);
    if (!red || !green || !blue)
        return std::nullopt;
    // The value's lowest byte is the first in memory when the image is least significant byte
    // first, the last otherwise.
    const auto in_memory = [lsb_first](int byte) { return lsb_first ? byte : 3 - byte; };
    return layout_of_offsets(in_memory(*red), in_memory(*green), in_memory(*blue));
}

}  // namespace qm::screen
