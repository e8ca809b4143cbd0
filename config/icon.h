#pragma once
// The default window icon: a group of square PNG images compiled into the program (the
// executable's icon resource on other systems), one of which is read at the system's large-icon
// size. Plain values and pure functions; any thread. No GUI library is involved.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::config {

// Pixels as RGBA bytes, four per pixel, rows top to bottom.
struct IconImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One image of the icon group: its edge length in pixels and its PNG bytes.
struct EmbeddedIcon {
    std::uint32_t size;
    const std::uint8_t* png;
    std::size_t png_size;
};

// The group generated from config/icons when the program was built, smallest first.
std::span<const EmbeddedIcon> embedded_icon_group();

// The large-icon edge this system reports. X11 has no such metric, and the desktops' panels
// and window lists ask for 32 pixels as the Windows default does.
constexpr int system_large_icon_metric = 32;

// A reported icon metric of zero or less stands for 32 pixels.
constexpr std::uint32_t large_icon_edge(int metric)
{
    return metric <= 0 ? 32u : static_cast<std::uint32_t>(metric);
}

// Decodes a PNG of any colour type into RGBA; an image without alpha comes out opaque. Nothing
// when the bytes are not a readable PNG.
std::optional<IconImage> decode_png(std::span<const std::uint8_t> png);

// Reads the icon at width x height from the group: the smallest image at least that large (else
// the largest), scaled to the asked size when it differs. Nothing when the group is empty, the
// chosen image cannot be read or it is monochrome (greyscale at one bit per pixel).
std::optional<IconImage> load_icon(std::span<const EmbeddedIcon> group, int width_metric, int height_metric);

}  // namespace qm::config
