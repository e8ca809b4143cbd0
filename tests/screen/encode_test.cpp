#include "screen/frames/encode.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <vector>

namespace qm::screen {
namespace {

RgbaPicture flat(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    RgbaPicture picture{width, height, {}};
    picture.pixels.reserve(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i)
        picture.pixels.insert(picture.pixels.end(), {r, g, b, 0x7f});
    return picture;
}

struct Decoded {
    int width = 0;
    int height = 0;
    int subsampling = -1;
    std::vector<std::uint8_t> rgb;
};

Decoded decode(const std::vector<std::uint8_t>& jpeg)
{
    Decoded out;
    tjhandle handle = tjInitDecompress();
    int colourspace = 0;
    EXPECT_EQ(
        tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height, &out.subsampling, &colourspace),
        0);
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0),
              0);
    tjDestroy(handle);
    return out;
}

TEST(ScreenEncode, SizesDecodedBack)
{
    struct Case {
        std::uint32_t width, height, out_width, out_height;
    };
    const std::vector<Case> cases = {
        {3840, 2160, 1600, 900},
        {2560, 1440, 1600, 900},
        {3200, 1800, 1600, 900},
        {1920, 1080, 1600, 900},
        {1600, 900, 1600, 900},
        {3440, 1440, 1600, 670},
        {1601, 901, 1600, (901u * 1600 + 800) / 1601},
        {640, 480, 640, 480},
        {1, 1, 1, 1},
        {4000, 1, 1600, 1},  // rounds to 0, which becomes 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto frame = encode_frame(flat(c.width, c.height, 200, 40, 90));
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->width, c.out_width);
        EXPECT_EQ(frame->height, c.out_height);
        Decoded d = decode(frame->jpeg);
        EXPECT_EQ(d.width, static_cast<int>(c.out_width));
        EXPECT_EQ(d.height, static_cast<int>(c.out_height));
        if (c.out_width >= 2 && c.out_height >= 2) {
            EXPECT_EQ(d.subsampling, TJSAMP_420);
            // A flat colour comes back close to itself (JPEG at quality 65).
            const std::size_t middle = (static_cast<std::size_t>(d.height / 2) * d.width + d.width / 2) * 3;
            EXPECT_NEAR(d.rgb[middle], 200, 6);
            EXPECT_NEAR(d.rgb[middle + 1], 40, 6);
            EXPECT_NEAR(d.rgb[middle + 2], 90, 6);
        }
    }
}

TEST(ScreenEncode, BadPictures)
{
    RgbaPicture short_one = flat(4, 4, 1, 2, 3);
    short_one.pixels.pop_back();
    for (const RgbaPicture& picture : {RgbaPicture{0, 4, {}}, RgbaPicture{4, 0, {}}, short_one}) {
        auto frame = encode_frame(picture);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), "bad_picture");
    }
    // A target height beyond 65535: a very tall, narrow picture keeps its size and is refused.
    RgbaPicture tall{1, 70000, std::vector<std::uint8_t>(70000 * 4, 0)};
    EXPECT_EQ(encode_frame(tall).error(), "bad_picture");
}

TEST(ScreenEncode, HalvingRoundsAndAverageKeepsFlatColours)
{
    // 2 by 2 halving: (a + b + c + d + 2) / 4.
    RgbaPicture picture{3200, 2, std::vector<std::uint8_t>(3200 * 2 * 4, 0)};
    picture.pixels[4 * 3201] = 1;  // pixel (1, 1) red = 1: bytes 0, 0, 0, 1 give 0
    picture.pixels[4 * 2 + 0] = 1;  // pixels (2, 0) and (3, 0) red = 1: 0, 0, 1, 1 give 1
    picture.pixels[4 * 3 + 0] = 1;
    RgbPicture half = scale_to_target(picture, target_frame_size(3200, 2));
    ASSERT_EQ(half.width, 1600u);
    ASSERT_EQ(half.height, 1u);
    EXPECT_EQ(half.pixels[0], 0);
    EXPECT_EQ(half.pixels[3], 1);

    // The area average keeps a flat colour exactly.
    RgbPicture averaged = scale_to_target(flat(2560, 7, 13, 250, 77), target_frame_size(2560, 7));
    ASSERT_EQ(averaged.width, 1600u);
    for (std::size_t i = 0; i < averaged.pixels.size(); i += 3) {
        ASSERT_EQ(averaged.pixels[i], 13);
        ASSERT_EQ(averaged.pixels[i + 1], 250);
        ASSERT_EQ(averaged.pixels[i + 2], 77);
    }
}

TEST(ScreenEncode, AreaSpans)
{
    const float scale = 1920.0f / 1600.0f;
    SourceSpan first = area_span(0 * scale, 1 * scale, 1920);
    EXPECT_EQ(first.first, 0u);
    ASSERT_EQ(first.weights.size(), 2u);
    EXPECT_FLOAT_EQ(first.weights[0], 1.0f);
    EXPECT_NEAR(first.weights[1], 0.2f, 1e-5);
    SourceSpan second = area_span(1 * scale, 2 * scale, 1920);
    EXPECT_EQ(second.first, 1u);
    ASSERT_EQ(second.weights.size(), 2u);
    EXPECT_NEAR(second.weights[0], 0.8f, 1e-5);
    EXPECT_NEAR(second.weights[1], 0.4f, 1e-5);

    // Past the end: first limited to n - 1, the span never empty.
    SourceSpan past = area_span(10.0f, 11.0f, 4);
    EXPECT_EQ(past.first, 3u);
    EXPECT_EQ(past.weights.size(), 1u);
    SourceSpan negative = area_span(-2.0f, -1.0f, 4);
    EXPECT_EQ(negative.first, 0u);
    EXPECT_EQ(negative.weights.size(), 1u);
}

}  // namespace
}  // namespace qm::screen
