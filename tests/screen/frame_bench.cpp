// The eyes thread's work for each frame the phone gets, capture plus encoding, beside a floor: XShm
// capture and TurboJPEG at quality 65, 4:2:0, compressing straight from the shared image with one
// compressor and one output buffer kept. Both run on real pixels of the display (areas of
// 1600x900, 1920x1080 and 2560x1440 of its root window, which must be at least 2560x1440) and on
// a synthetic screen. Run it through run_frame_bench.sh, which shows a page on a private display and
// pins the run to one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <turbojpeg.h>

#include "screen/frames/capture.h"
#include "screen/frames/encode.h"

namespace {

using qm::screen::CaptureMonitor;
using qm::screen::PixelLayout;
using qm::screen::PixelView;

// The floor's own capture: one shared image of the area's size, nothing else.
class FloorCapture {
public:
    FloorCapture(std::uint32_t width, std::uint32_t height)
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display || !XShmQueryExtension(m_display))
            return;
        const int screen = DefaultScreen(m_display);
        m_image = XShmCreateImage(m_display, DefaultVisual(m_display, screen), DefaultDepth(m_display, screen), ZPixmap,
                                  nullptr, &m_shm, width, height);
        if (!m_image)
            return;
        m_shm.shmid =
            shmget(IPC_PRIVATE, static_cast<std::size_t>(m_image->bytes_per_line) * m_image->height, IPC_CREAT | 0600);
        m_shm.shmaddr = m_image->data = static_cast<char*>(shmat(m_shm.shmid, nullptr, 0));
        m_shm.readOnly = False;
        m_ready = XShmAttach(m_display, &m_shm);
        XSync(m_display, False);
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
    }
    ~FloorCapture()
    {
        if (m_ready)
            XShmDetach(m_display, &m_shm);
        if (m_image) {
            shmdt(m_shm.shmaddr);
            m_image->data = nullptr;
            XDestroyImage(m_image);
        }
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool ready() const { return m_ready; }
    bool capture() { return XShmGetImage(m_display, DefaultRootWindow(m_display), m_image, 0, 0, AllPlanes); }
    const unsigned char* pixels() const { return reinterpret_cast<const unsigned char*>(m_image->data); }
    int pitch() const { return m_image->bytes_per_line; }

private:
    Display* m_display = nullptr;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_shm{};
    bool m_ready = false;
};

// The floor's compressor and output buffer, kept across frames.
class FloorCompressor {
public:
    FloorCompressor(int width, int height)
        : m_handle(tjInitCompress()),
          m_capacity(tjBufSize(width, height, TJSAMP_420)),
          m_buffer(tjAlloc(static_cast<int>(m_capacity)))
    {}
    ~FloorCompressor()
    {
        tjFree(m_buffer);
        tjDestroy(m_handle);
    }
    unsigned long compress(const unsigned char* pixels, int width, int pitch, int height)
    {
        unsigned long size = m_capacity;
        tjCompress2(m_handle, pixels, width, pitch, height, TJPF_BGRX, &m_buffer, &size, TJSAMP_420, 65,
                    TJFLAG_NOREALLOC);
        return size;
    }

private:
    tjhandle m_handle;
    unsigned long m_capacity;
    unsigned char* m_buffer;
};

void label(benchmark::State& state)
{
    state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)));
}

void BM_Floor_Real(benchmark::State& state)
{
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    FloorCapture capture(width, height);
    if (!capture.ready()) {
        state.SkipWithError("no display with shared memory");
        return;
    }
    FloorCompressor compressor(static_cast<int>(width), static_cast<int>(height));
    for (auto _ : state) {
        if (!capture.capture()) {
            state.SkipWithError("capture failed (is the root window large enough?)");
            return;
        }
        benchmark::DoNotOptimize(
            compressor.compress(capture.pixels(), static_cast<int>(width), capture.pitch(), static_cast<int>(height)));
    }
    label(state);
}

void BM_Ours_Real(benchmark::State& state)
{
    auto capturer = qm::screen::make_x11_capturer();
    if (!capturer) {
        state.SkipWithError("no display");
        return;
    }
    const CaptureMonitor area{0, 0, static_cast<std::uint32_t>(state.range(0)),
                              static_cast<std::uint32_t>(state.range(1)), true};
    qm::screen::FrameEncoder encoder;
    for (auto _ : state) {
        auto pixels = (*capturer)->capture_arriving(area);
        if (!pixels) {
            state.SkipWithError("capture failed (is the root window large enough?)");
            return;
        }
        auto frame = encoder.encode(pixels->pixels, *pixels->rows);
        if (!frame) {
            state.SkipWithError("encode failed");
            return;
        }
        benchmark::DoNotOptimize(frame);
    }
    label(state);
}

// A synthetic screen in the X server's usual byte order: white with lines of glyph-like dark
// strokes, a panel of smooth colour with grain, and flat coloured boxes.
std::vector<std::uint8_t> synthetic_screen(int width, int height)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4, 0xff);
    std::mt19937 random(7);
    const auto put = [&](int x, int y, int r, int g, int b) {
        std::uint8_t* pixel = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        pixel[0] = static_cast<std::uint8_t>(b);
        pixel[1] = static_cast<std::uint8_t>(g);
        pixel[2] = static_cast<std::uint8_t>(r);
    };
    // Text on the left two thirds: rows of 8x12 cells with random strokes.
    for (int line = 20; line + 12 < height; line += 18) {
        for (int cell = 16; cell + 8 < width * 2 / 3; cell += 8) {
            if (random() % 7 == 0)
                continue;  // a space
            for (int stroke = 0; stroke < 5; ++stroke) {
                const int x = cell + static_cast<int>(random() % 7);
                const int y = line + static_cast<int>(random() % 11);
                const int shade = static_cast<int>(random() % 120);
                put(x, y, shade, shade, shade + 40);
                put(x, y + 1, shade + 60, shade + 60, shade + 80);
            }
        }
    }
    // A photo-like panel on the right.
    std::normal_distribution<float> grain(0, 5);
    const auto clamp = [](float v) { return static_cast<int>(std::fmin(255.0f, std::fmax(0.0f, v))); };
    for (int y = height / 8; y < height * 5 / 8; ++y) {
        for (int x = width * 2 / 3 + 10; x < width - 10; ++x) {
            put(x, y, clamp(128 + 100 * std::sin(x * 0.01f) + grain(random)),
                clamp(120 + 90 * std::cos(y * 0.013f) + grain(random)),
                clamp(100 + 80 * std::sin((x + y) * 0.007f) + grain(random)));
        }
    }
    // Flat boxes below it.
    for (int y = height * 5 / 8 + 10; y < height - 10; ++y) {
        for (int x = width * 2 / 3 + 10; x < width - 10; ++x)
            put(x, y, (x / 100) % 2 ? 40 : 220, 120, (y / 80) % 2 ? 200 : 30);
    }
    return bytes;
}

void BM_Floor_Synthetic(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const std::vector<std::uint8_t> screen = synthetic_screen(width, height);
    FloorCompressor compressor(width, height);
    for (auto _ : state)
        benchmark::DoNotOptimize(compressor.compress(screen.data(), width, width * 4, height));
    label(state);
}

void BM_Ours_Synthetic(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const std::vector<std::uint8_t> screen = synthetic_screen(width, height);
    const PixelView view{screen.data(), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                         static_cast<std::size_t>(width) * 4, PixelLayout::bgrx};
    qm::screen::FrameEncoder encoder;
    for (auto _ : state) {
        auto frame = encoder.encode(view);
        benchmark::DoNotOptimize(frame);
    }
    label(state);
}

// Scaling alone (into the encoder's YCbCr planes), the part of our frame the floor does not have.
void BM_Scale_Synthetic(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const std::vector<std::uint8_t> screen = synthetic_screen(width, height);
    const PixelView view{screen.data(), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                         static_cast<std::size_t>(width) * 4, PixelLayout::bgrx};
    qm::screen::FrameScaler scaler;
    const qm::screen::FrameSize target = qm::screen::target_frame_size(view.width, view.height);
    for (auto _ : state)
        benchmark::DoNotOptimize(scaler.scale_to_yuv(view, target));
    label(state);
}

// The floor compresses every pixel it captured: at the larger sizes it shows what the phone would
// cost unscaled, not a goal.
void sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Args({1600, 900})->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Floor_Real)->Apply(sizes);
BENCHMARK(BM_Ours_Real)->Apply(sizes);
BENCHMARK(BM_Floor_Synthetic)->Apply(sizes);
BENCHMARK(BM_Ours_Synthetic)->Apply(sizes);
BENCHMARK(BM_Scale_Synthetic)
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
