#include "config/icon.h"

#include <algorithm>
#include <cstring>

#include <png.h>

namespace qm::config {

namespace {

// Icons are small; a larger image is refused rather than decoded into a huge buffer.
constexpr std::uint32_t max_icon_edge = 4096;

// A bilevel image (greyscale at one bit per pixel) is the PNG form of a monochrome icon: it has
// no colour image to give, so it yields no window icon, like a monochrome icon resource. IHDR is
// always the first chunk, so its bit depth and colour type sit at fixed offsets; libpng has
// checked the header by the time this is asked.
bool is_monochrome_png(std::span<const std::uint8_t> png)
{
    constexpr std::size_t bit_depth_at = 24;
    constexpr std::size_t colour_type_at = 25;
    constexpr std::uint8_t greyscale = 0;
    return png.size() > colour_type_at && png[bit_depth_at] == 1 && png[colour_type_at] == greyscale;
}

// Area-average resampling on premultiplied colour, so that transparent pixels lend no colour
// to their neighbours. Upscaling falls back to the nearest source pixel.
IconImage resample(const IconImage& src, std::uint32_t width, std::uint32_t height)
{
    IconImage out{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width, height};
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{y} * src.height / height);
        const std::uint32_t y1 =
            std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{y + 1} * src.height / height));
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{x} * src.width / width);
            const std::uint32_t x1 =
                std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t{x + 1} * src.width / width));
            std::uint64_t r = 0, g = 0, b = 0, a = 0, count = 0;
            for (std::uint32_t sy = y0; sy < y1; ++sy) {
                for (std::uint32_t sx = x0; sx < x1; ++sx) {
                    const std::uint8_t* p = &src.rgba[(std::size_t{sy} * src.width + sx) * 4];
                    r += std::uint64_t{p[0]} * p[3];
                    g += std::uint64_t{p[1]} * p[3];
                    b += std::uint64_t{p[2]} * p[3];
                    a += p[3];
                    ++count;
                }
            }
            std::uint8_t* q = &out.rgba[(std::size_t{y} * width + x) * 4];
            if (a != 0) {
                q[0] = static_cast<std::uint8_t>((r + a / 2) / a);
                q[1] = static_cast<std::uint8_t>((g + a / 2) / a);
                q[2] = static_cast<std::uint8_t>((b + a / 2) / a);
            }
            q[3] = static_cast<std::uint8_t>((a + count / 2) / count);
        }
    }
    return out;
}

}  // namespace

std::optional<IconImage> decode_png(std::span<const std::uint8_t> png)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::nullopt;
    if (image.width == 0 || image.height == 0 || image.width > max_icon_edge || image.height > max_icon_edge) {
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    IconImage out{std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), image.width, image.height};
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

std::optional<IconImage> load_icon(std::span<const EmbeddedIcon> group, int width_metric, int height_metric)
{
    if (group.empty())
        return std::nullopt;
    const std::uint32_t width = large_icon_edge(width_metric);
    const std::uint32_t height = large_icon_edge(height_metric);
    const std::uint32_t wanted = std::max(width, height);

    const EmbeddedIcon* chosen = nullptr;
    for (const EmbeddedIcon& icon : group) {
        if (icon.size >= wanted && (!chosen || icon.size < chosen->size))
            chosen = &icon;
    }
    if (!chosen) {
        chosen = &*std::max_element(group.begin(), group.end(),
                                    [](const EmbeddedIcon& a, const EmbeddedIcon& b) { return a.size < b.size; });
    }

    const std::span<const std::uint8_t> png{chosen->png, chosen->png_size};
    std::optional<IconImage> image = decode_png(png);
    if (!image || is_monochrome_png(png))
        return std::nullopt;
    if (image->width == width && image->height == height)
        return image;
    if (width > max_icon_edge || height > max_icon_edge)
        return std::nullopt;
    return resample(*image, width, height);
}

}  // namespace qm::config
