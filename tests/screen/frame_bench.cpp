// Capture plus encode of one frame: the eyes thread's work for each frame the phone gets.
// Run under a display of 1600x900 (Xvfb :n -screen 0 1600x900x24) for the figure of that size.
#include <benchmark/benchmark.h>

#include "screen/frames/capture.h"
#include "screen/frames/encode.h"

namespace {

void BM_CaptureAndEncode(benchmark::State& state)
{
    auto capturer = qm::screen::make_x11_capturer();
    if (!capturer) {
        state.SkipWithError("no display");
        return;
    }
    auto monitor = qm::screen::pick_capture_monitor(**capturer);
    if (!monitor) {
        state.SkipWithError("no monitor");
        return;
    }
    state.SetLabel(std::to_string(monitor->width) + "x" + std::to_string(monitor->height));
    for (auto _ : state) {
        auto picture = (*capturer)->capture(*monitor);
        if (!picture) {
            state.SkipWithError("capture failed");
            return;
        }
        auto frame = qm::screen::encode_frame(*picture);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_CaptureAndEncode)->Unit(benchmark::kMillisecond);

// Encoding alone, from a picture of a given size (the scaling paths included).
void BM_Encode(benchmark::State& state)
{
    qm::screen::RgbaPicture picture;
    picture.width = static_cast<std::uint32_t>(state.range(0));
    picture.height = static_cast<std::uint32_t>(state.range(1));
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i)
        picture.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    for (auto _ : state) {
        auto frame = qm::screen::encode_frame(picture);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_Encode)->Args({1600, 900})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
