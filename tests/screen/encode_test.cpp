#include "screen/frames/encode.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "screen/frames/pixels.h"
#include "screen/frames/scale.h"
#include "tests/screen/reference_scale.h"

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

    std::array<int, 3> middle() const
    {
        const std::size_t at = (static_cast<std::size_t>(height / 2) * width + width / 2) * 3;
        return {rgb[at], rgb[at + 1], rgb[at + 2]};
    }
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

void expect_near_colour(const std::array<int, 3>& seen, int r, int g, int b)
{
    // A flat colour comes back close to itself (JPEG at quality 65).
    EXPECT_NEAR(seen[0], r, 6);
    EXPECT_NEAR(seen[1], g, 6);
    EXPECT_NEAR(seen[2], b, 6);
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
        {1920, 1080, 1600, 900},
    };
    // One encoder for all, as the eyes thread keeps it: its buffers follow each change of size.
    FrameEncoder encoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const RgbaPicture picture = flat(c.width, c.height, 200, 40, 90);
        for (const auto& frame : {encoder.encode(view_of(picture)), encode_frame(picture)}) {
            ASSERT_TRUE(frame) << to_string(frame.error());
            EXPECT_EQ(frame->width, c.out_width);
            EXPECT_EQ(frame->height, c.out_height);
            Decoded d = decode(frame->jpeg);
            EXPECT_EQ(d.width, static_cast<int>(c.out_width));
            EXPECT_EQ(d.height, static_cast<int>(c.out_height));
            if (c.out_width >= 2 && c.out_height >= 2) {
                EXPECT_EQ(d.subsampling, TJSAMP_420);
                expect_near_colour(d.middle(), 200, 40, 90);
            }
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
        EXPECT_EQ(frame.error(), ResultCode::bad_picture);
    }
    // A target height beyond 65535: a very tall, narrow picture keeps its size and is refused.
    RgbaPicture tall{1, 70000, std::vector<std::uint8_t>(70000 * 4, 0)};
    EXPECT_EQ(encode_frame(tall).error(), ResultCode::bad_picture);

    // Views a capturer might hand over: no pixels, rows shorter than their pixels.
    const RgbaPicture picture = flat(8, 8, 1, 2, 3);
    PixelView no_data = view_of(picture);
    no_data.data = nullptr;
    PixelView short_rows = view_of(picture);
    short_rows.stride = 31;
    FrameEncoder encoder;
    for (const PixelView& view : {no_data, short_rows}) {
        auto frame = encoder.encode(view);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), ResultCode::bad_picture);
    }
    EXPECT_TRUE(encoder.encode(view_of(picture)));
}

// Pixels in each byte order, rows padded with stray bytes, at a size that is encoded as it is and
// at one that is scaled first: the decoded colour is the one put in.
TEST(ScreenEncode, EachByteOrderReachesTheEncoderAsItIs)
{
    FrameEncoder encoder;
    for (PixelLayout layout : {PixelLayout::rgbx, PixelLayout::bgrx, PixelLayout::xrgb, PixelLayout::xbgr}) {
        for (std::uint32_t width : {64u, 2000u}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(layout)) + " " + std::to_string(width));
            const std::uint32_t height = 48;
            const std::size_t stride = static_cast<std::size_t>(width) * 4 + 12;
            std::vector<std::uint8_t> bytes(stride * height, 0xee);
            const auto at = rgb_offsets(layout);
            for (std::uint32_t y = 0; y < height; ++y) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    std::uint8_t* pixel = bytes.data() + y * stride + x * 4;
                    pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0x55;
                    pixel[at[0]] = 200;
                    pixel[at[1]] = 40;
                    pixel[at[2]] = 90;
                }
            }
            auto frame = encoder.encode({bytes.data(), width, height, stride, layout});
            ASSERT_TRUE(frame) << to_string(frame.error());
            expect_near_colour(decode(frame->jpeg).middle(), 200, 40, 90);
        }
    }
}

TEST(ScreenEncode, XPixelLayouts)
{
    struct Case {
        int bits;
        bool lsb_first;
        unsigned long red, green, blue;
        std::optional<PixelLayout> layout;
    };
    const std::vector<Case> cases = {
        {32, true, 0xff0000, 0xff00, 0xff, PixelLayout::bgrx},  // the usual depth-24 visual
        {32, false, 0xff0000, 0xff00, 0xff, PixelLayout::xrgb},
        {32, true, 0xff, 0xff00, 0xff0000, PixelLayout::rgbx},
        {32, false, 0xff, 0xff00, 0xff0000, PixelLayout::xbgr},
        {32, true, 0xff000000, 0xff0000, 0xff00, PixelLayout::xbgr},
        {32, true, 0xff00, 0xff0000, 0xff, std::nullopt},  // green first: no such encoder order
        {32, true, 0x3ff00000, 0xffc00, 0x3ff, std::nullopt},  // 10 bits a channel
        {16, true, 0xf800, 0x7e0, 0x1f, std::nullopt},
        {24, true, 0xff0000, 0xff00, 0xff, std::nullopt},
        {32, true, 0xff0, 0xff000, 0xff00000, std::nullopt},  // off byte boundaries
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " " + std::to_string(c.red));
        EXPECT_EQ(layout_of_x_pixels(c.bits, c.lsb_first, c.red, c.green, c.blue), c.layout);
    }
}

TEST(ScreenScale, HalvingRoundsAndAverageKeepsFlatColours)
{
    // 2 by 2 halving: (a + b + c + d + 2) / 4.
    RgbaPicture picture{3200, 2, std::vector<std::uint8_t>(3200 * 2 * 4, 0)};
    picture.pixels[4 * 3201] = 1;  // pixel (1, 1) red = 1: bytes 0, 0, 0, 1 give 0
    picture.pixels[4 * 2 + 0] = 1;  // pixels (2, 0) and (3, 0) red = 1: 0, 0, 1, 1 give 1
    picture.pixels[4 * 3 + 0] = 1;
    FrameScaler scaler;
    PixelView half = scaler.scale(view_of(picture), target_frame_size(3200, 2));
    ASSERT_EQ(half.width, 1600u);
    ASSERT_EQ(half.height, 1u);
    EXPECT_EQ(half.rgb(0, 0)[0], 0);
    EXPECT_EQ(half.rgb(1, 0)[0], 1);

    // The area average keeps a flat colour exactly, also after a halving.
    for (std::uint32_t width : {2560u, 3841u}) {
        const RgbaPicture source = flat(width, 7, 13, 250, 77);
        PixelView averaged = scaler.scale(view_of(source), target_frame_size(width, 7));
        ASSERT_EQ(averaged.width, 1600u);
        for (std::uint32_t y = 0; y < averaged.height; ++y) {
            for (std::uint32_t x = 0; x < averaged.width; ++x)
                ASSERT_EQ(averaged.rgb(x, y), (std::array<std::uint8_t, 3>{13, 250, 77})) << x << "," << y;
        }
    }
}

TEST(ScreenScale, AreaSpans)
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

// Flat colours in each byte order become JPEG's YCbCr (as the JFIF formulas give them, within
// rounding) in planes of the right sizes, an odd size's chroma rounded up.
TEST(ScreenScale, YuvPlanesHoldJpegYcbcr)
{
    struct Colour {
        std::uint8_t r, g, b;
    };
    FrameScaler scaler;
    for (const Colour colour : {Colour{200, 40, 90}, Colour{128, 128, 128}, Colour{0, 0, 0}, Colour{255, 255, 255},
                                Colour{255, 0, 0}, Colour{0, 0, 255}}) {
        for (PixelLayout layout : {PixelLayout::rgbx, PixelLayout::bgrx, PixelLayout::xrgb, PixelLayout::xbgr}) {
            SCOPED_TRACE(std::to_string(colour.r) + "," + std::to_string(colour.g) + "," + std::to_string(colour.b)
                         + " layout " + std::to_string(static_cast<int>(layout)));
            const std::uint32_t width = 1923;
            const std::uint32_t height = 17;
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4, 0x33);
            const auto at = rgb_offsets(layout);
            for (std::size_t i = 0; i < bytes.size(); i += 4) {
                bytes[i + at[0]] = colour.r;
                bytes[i + at[1]] = colour.g;
                bytes[i + at[2]] = colour.b;
            }
            const YuvPlanes planes = scaler.scale_to_yuv({bytes.data(), width, height, width * 4u, layout}, {801, 9});
            ASSERT_EQ(planes.width, 801u);
            ASSERT_EQ(planes.height, 9u);
            EXPECT_EQ(planes.strides, (std::array<int, 3>{801, 401, 401}));
            const double r = colour.r, g = colour.g, b = colour.b;
            const double expected[3] = {0.299 * r + 0.587 * g + 0.114 * b, -0.168736 * r - 0.331264 * g + 0.5 * b + 128,
                                        0.5 * r - 0.418688 * g - 0.081312 * b + 128};
            for (int p = 0; p < 3; ++p) {
                const std::uint32_t w = p == 0 ? 801 : 401;
                const std::uint32_t h = p == 0 ? 9 : 5;
                for (std::uint32_t y = 0; y < h; ++y) {
                    for (std::uint32_t x = 0; x < w; ++x) {
                        const int seen = planes.planes[p][static_cast<std::size_t>(y) * planes.strides[p] + x];
                        ASSERT_NEAR(seen, std::clamp(expected[p], 0.0, 255.0), 1.0)
                            << "plane " << p << " at " << x << "," << y;
                    }
                }
            }
        }
    }
}

// The plain loops and the processor's vector kernels give the same bytes, for every tap count the
// sizes bring (2 after an exact halving, 3 below a ratio of 2, 6 after a halving and an average),
// odd target sizes and widths that leave the vector loops a tail.
TEST(ScreenScale, PlainAndVectorKernelsAgree)
{
    struct Case {
        std::uint32_t width, height, out_width, out_height;
    };
    std::mt19937 random(5);
    FrameScaler best(ScaleKernels::best);
    FrameScaler plain(ScaleKernels::plain);
    // Else the comparison below compares the plain loops with themselves.
#if defined(__x86_64__)
    EXPECT_EQ(best.runs_vector_kernels(), __builtin_cpu_supports("avx2") != 0);
#endif
    EXPECT_FALSE(plain.runs_vector_kernels());
    for (const Case c : {Case{1920, 1080, 1600, 900}, Case{2560, 1440, 1600, 900}, Case{2000, 1125, 1600, 900},
                         Case{1920, 1081, 1600, 901}, Case{3200, 1800, 1600, 900}, Case{3840, 2160, 1600, 900},
                         Case{1601, 901, 801, 451}, Case{35, 7, 33, 3}, Case{7, 5, 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::size_t stride = static_cast<std::size_t>(c.width) * 4 + 8;
        std::vector<std::uint8_t> bytes(stride * c.height);
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(random());
        const PixelView source{bytes.data(), c.width, c.height, stride, PixelLayout::bgrx};
        const FrameSize target{c.out_width, c.out_height};

        const YuvPlanes a = best.scale_to_yuv(source, target);
        const YuvPlanes b = plain.scale_to_yuv(source, target);
        for (int p = 0; p < 3; ++p) {
            const std::uint32_t w = p == 0 ? c.out_width : (c.out_width + 1) / 2;
            const std::uint32_t h = p == 0 ? c.out_height : (c.out_height + 1) / 2;
            for (std::uint32_t y = 0; y < h; ++y) {
                ASSERT_EQ(std::memcmp(a.planes[p] + static_cast<std::size_t>(y) * a.strides[p],
                                      b.planes[p] + static_cast<std::size_t>(y) * b.strides[p], w),
                          0)
                    << "plane " << p << " row " << y;
            }
        }
        const PixelView x = best.scale(source, target);
        const PixelView y = plain.scale(source, target);
        ASSERT_EQ(std::memcmp(x.data, y.data, static_cast<std::size_t>(c.out_height) * x.stride), 0);
    }
}

// Rows that arrive only when the reader waits for them: until then the capture's buffer holds the
// inverse of each byte, so a row read before its wait changes the frame. Rows from `fail_from` on
// never arrive, and a wait for them fails.
class ArrivingRows final : public RowsReady {
public:
    ArrivingRows(const std::vector<std::uint8_t>& bytes, std::size_t stride, std::uint32_t height,
                 std::uint32_t fail_from = std::numeric_limits<std::uint32_t>::max())
        : m_bytes(bytes),
          m_stride(stride),
          m_height(height),
          m_fail_from(fail_from),
          buffer(bytes.size())
    {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            buffer[i] = static_cast<std::uint8_t>(~bytes[i]);
    }

    bool wait(std::uint32_t end) override
    {
        EXPECT_LE(end, m_height);
        const std::uint32_t reach = std::min({end, m_height, m_fail_from});
        if (reach > m_present) {
            std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_present * m_stride),
                        (reach - m_present) * m_stride,
                        buffer.begin() + static_cast<std::ptrdiff_t>(m_present * m_stride));
            m_present = reach;
        }
        return end <= reach;
    }

private:
    const std::vector<std::uint8_t>& m_bytes;
    std::size_t m_stride;
    std::uint32_t m_height;
    std::uint32_t m_fail_from;
    std::uint32_t m_present = 0;

public:
    std::vector<std::uint8_t> buffer;
};

// A frame encoded while its rows arrive is the frame of the whole picture, byte for byte: the
// scaler waits for each source row before it reads it (odd target heights, a halving, a picture
// that keeps its size and waits for all rows).
TEST(ScreenEncode, RowsArrivingWhileEncodingGiveTheSameFrame)
{
    std::mt19937 random(11);
    FrameEncoder whole;
    FrameEncoder arriving;
    for (const auto& [width, height] : std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>{
             {2560, 1440}, {1920, 1081}, {3203, 901}, {1601, 7}, {1200, 700}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const std::size_t stride = static_cast<std::size_t>(width) * 4;
        std::vector<std::uint8_t> bytes(stride * height);
        // Smooth rows with grain, so that every source row shows in the frame.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i / stride * 3 + i % 251 + random() % 8);
        ArrivingRows rows(bytes, stride, height);
        const auto expected = whole.encode({bytes.data(), width, height, stride, PixelLayout::bgrx});
        const auto seen = arriving.encode({rows.buffer.data(), width, height, stride, PixelLayout::bgrx}, rows);
        ASSERT_TRUE(expected && seen);
        EXPECT_TRUE(expected->jpeg == seen->jpeg);
    }
}

// Rows that never arrive fail the frame as a capture failure, scaled or not, and the encoder goes
// on with the next frame.
TEST(ScreenEncode, RowsThatNeverArriveFailTheCapture)
{
    FrameEncoder encoder;
    for (const auto& [width, height, fail_from] : std::initializer_list<std::array<std::uint32_t, 3>>{
             {2560, 1440, 700}, {2560, 1440, 1439}, {1600, 900, 899}, {1600, 900, 0}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " from " + std::to_string(fail_from));
        const std::size_t stride = static_cast<std::size_t>(width) * 4;
        const std::vector<std::uint8_t> bytes(stride * height, 0x40);
        ArrivingRows rows(bytes, stride, height, fail_from);
        const auto frame = encoder.encode({rows.buffer.data(), width, height, stride, PixelLayout::bgrx}, rows);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), ResultCode::capture_failed);
        EXPECT_TRUE(encoder.encode({bytes.data(), width, height, stride, PixelLayout::bgrx}));
    }
}

// Screen-like pictures drawn by Qt: lines of antialiased text in several sizes and colours on
// white, and a photo-like picture of smooth colour waves with grain.
QGuiApplication& gui()
{
    static int argc = 1;
    static char name[] = "tests_screen_encode";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(argc, argv);
    return app;
}

QImage text_picture(int width, int height)
{
    gui();
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    std::mt19937 random(1);
    int size = 9;
    for (int y = 14; y < height; y += size + 4) {
        QFont font("DejaVu Sans");
        font.setPixelSize(size);
        painter.setFont(font);
        painter.setPen(
            QColor(static_cast<int>(random() % 80), static_cast<int>(random() % 80), static_cast<int>(random() % 160)));
        painter.drawText(4, y, QString("The quick brown fox jumps over the lazy dog 0123456789. ").repeated(10));
        size = 9 + (size - 8) % 12;
    }
    return image;
}

QImage photo_picture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 random(2);
    std::normal_distribution<float> grain(0, 4);
    const auto channel = [](float v) { return static_cast<int>(std::clamp(v, 0.0f, 255.0f)); };
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            line[x] = qRgb(channel(128 + 100 * std::sin(x * 0.004f + y * 0.002f) + grain(random)),
                           channel(128 + 90 * std::cos(y * 0.005f) + grain(random)),
                           channel(100 + 80 * std::sin((x + y) * 0.003f) + grain(random)));
        }
    }
    return image;
}

// Peak signal-to-noise ratio of each of red, green and blue of two pictures of 3 bytes a pixel, in dB.
std::array<double, 3> psnr(const std::vector<std::uint8_t>& seen, const std::vector<std::uint8_t>& expected)
{
    std::array<double, 3> squares{};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const double d = static_cast<double>(seen[i]) - expected[i];
        squares[i % 3] += d * d;
    }
    std::array<double, 3> out{};
    const double count = static_cast<double>(seen.size() / 3);
    for (int c = 0; c < 3; ++c)
        out[c] = squares[c] == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (squares[c] / count));
    return out;
}

std::array<double, 3> psnr(const PixelView& scaled, const test::RgbPicture& reference)
{
    return psnr(test::to_rgb(scaled).pixels, reference.pixels);
}

// The JPEG of a picture of 3 bytes a pixel, as the floor would make it.
std::vector<std::uint8_t> rgb_jpeg(const test::RgbPicture& picture)
{
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(handle, picture.pixels.data(), static_cast<int>(picture.width), 0,
                          static_cast<int>(picture.height), TJPF_RGB, &jpeg, &size, TJSAMP_420, frame_quality, 0),
              0);
    std::vector<std::uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

// The fixed-point scaler against the float area average on the same pictures: at least 40 dB on
// every channel at every size (sizes where halving comes first among them).
TEST(ScreenScale, MatchesTheFloatAreaAverage)
{
    struct Size {
        int width, height;
    };
    FrameScaler scaler;
    for (const Size size : {Size{1920, 1080}, Size{2560, 1440}, Size{3840, 2160}, Size{3440, 1440}, Size{1601, 901},
                            Size{3200, 1800}, Size{5120, 1440}}) {
        for (const auto& [name, image] : {std::pair{"text", text_picture(size.width, size.height)},
                                          std::pair{"photo", photo_picture(size.width, size.height)}}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
            const PixelView source{image.constBits(), static_cast<std::uint32_t>(image.width()),
                                   static_cast<std::uint32_t>(image.height()),
                                   static_cast<std::size_t>(image.bytesPerLine()), PixelLayout::bgrx};
            const FrameSize target = target_frame_size(source.width, source.height);
            const PixelView scaled = scaler.scale(source, target);
            ASSERT_EQ(scaled.width, target.width);
            ASSERT_EQ(scaled.height, target.height);
            const auto ratios = psnr(scaled, test::reference_scale(source, target));
            for (int c = 0; c < 3; ++c)
                EXPECT_GE(ratios[c], 40.0) << "channel " << c;
            std::printf("%s %dx%d: PSNR %.1f %.1f %.1f dB\n", name, size.width, size.height, ratios[0], ratios[1],
                        ratios[2]);
        }
    }
}

}  // namespace
}  // namespace qm::screen

namespace qm::screen {
namespace {

// The frames as the phone decodes them: the encoder's JPEG (scaled into YCbCr planes of its own)
// against the JPEG of the float reference's RGB picture at the same quality, at least 40 dB on
// every channel; and against the reference picture itself, as close as that JPEG is (JPEG's own
// loss is the same, the scaling and colour conversion add none worth a tenth of a dB).
TEST(ScreenEncode, DecodedFramesMatchTheReferenceJpeg)
{
    FrameEncoder encoder;
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{2560, 1440}}) {
        for (const auto& [name, image] :
             {std::pair{"text", text_picture(width, height)}, std::pair{"photo", photo_picture(width, height)}}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(width) + "x" + std::to_string(height));
            const PixelView source{image.constBits(), static_cast<std::uint32_t>(image.width()),
                                   static_cast<std::uint32_t>(image.height()),
                                   static_cast<std::size_t>(image.bytesPerLine()), PixelLayout::bgrx};
            const auto frame = encoder.encode(source);
            ASSERT_TRUE(frame) << to_string(frame.error());
            const Decoded ours = decode(frame->jpeg);
            const test::RgbPicture reference =
                test::reference_scale(source, target_frame_size(source.width, source.height));
            const Decoded theirs = decode(rgb_jpeg(reference));
            ASSERT_EQ(ours.width, theirs.width);
            ASSERT_EQ(ours.height, theirs.height);
            const auto ratios = psnr(ours.rgb, theirs.rgb);
            const auto ours_to_reference = psnr(ours.rgb, reference.pixels);
            const auto theirs_to_reference = psnr(theirs.rgb, reference.pixels);
            for (int c = 0; c < 3; ++c) {
                EXPECT_GE(ratios[c], 40.0) << "channel " << c;
                EXPECT_GE(ours_to_reference[c], theirs_to_reference[c] - 0.1) << "channel " << c;
            }
            std::printf("decoded %s %dx%d: PSNR %.1f %.1f %.1f dB\n", name, width, height, ratios[0], ratios[1],
                        ratios[2]);
        }
    }
}

}  // namespace
}  // namespace qm::screen
