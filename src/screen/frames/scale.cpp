#include "screen/frames/scale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm::screen {

namespace {

// Each output's weights sum to this, 1.0 in 0.15 fixed point; a weight is at most 1 less, so that
// it fits a signed 16-bit word.
constexpr std::uint32_t weight_one = 1u << 15;
constexpr std::int32_t weight_max = (1 << 15) - 1;

// floor or ceil of a float as an unsigned index: negative gives 0, beyond the range the largest.
std::uint64_t to_index(float value)
{
    if (!(value > 0))
        return 0;
    if (value >= 18446744073709551615.0f)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// The two passes run once per output row, in 16-bit words: the first pass's row holds each byte
// as 8.7 fixed point (the byte times 128, at most 32640), and each tap's share is that times its
// weight of 0.15 fixed point, rounded to 8.7 again (the processor's rounding multiply of 16-bit
// words), the shares summed. The second pass does the same with the first pass's words. Since the
// weights sum to 1, the rounded shares stay within a few units of 8.7 of the exact sum, so a sum
// never leaves the 16-bit range. The scaled row then becomes bytes (rounded from 8.7) or JPEG's
// YCbCr (from the 8.7 values, so that the conversion rounds only once). Plain loops serve every
// processor; x86-64 processors with AVX2 get kernels with the same integer results.

// One tap's share: (value x weight + 2^14) >> 15, as the rounding multiply computes it.
constexpr std::int32_t share(std::int32_t value, std::int32_t weight)
{
    return (value * weight + (1 << 14)) >> 15;
}

void blend_rows_plain(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t taps, std::size_t n,
                      std::int16_t* out)
{
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t sum = 0;
        for (std::uint32_t k = 0; k < taps; ++k)
            sum += share(rows[k][i] << 7, weights[k]);
        out[i] = static_cast<std::int16_t>(sum);
    }
}

void blend_columns_plain(const std::int16_t* row, const std::uint32_t* first, const std::int16_t* weights,
                         std::uint32_t taps, std::uint32_t width, std::int16_t* out)
{
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::int16_t* pixel = row + static_cast<std::size_t>(first[x]) * 4;
        const std::int16_t* weight = weights + static_cast<std::size_t>(x) * taps;
        for (int c = 0; c < 4; ++c) {
            std::int32_t sum = 0;
            for (std::uint32_t k = 0; k < taps; ++k)
                sum += share(pixel[k * 4 + c], weight[k]);
            out[static_cast<std::size_t>(x) * 4 + c] = static_cast<std::int16_t>(sum);
        }
    }
}

// JPEG's YCbCr weights of the bytes of a pixel, by byte position (0 for the unused byte), each
// set summing to 1 << 14 (luma) or to 0 (chroma, so that a grey keeps a chroma of exactly 128).
struct YccWeights {
    std::array<std::int16_t, 4> y{};
    std::array<std::int16_t, 4> cb{};
    std::array<std::int16_t, 4> cr{};
};

YccWeights ycc_weights(PixelLayout layout)
{
    constexpr std::array<std::int16_t, 3> y = {4899, 9617, 1868};  // 0.299, 0.587, 0.114
    constexpr std::array<std::int16_t, 3> cb = {-2765, -5427, 8192};  // -0.16874, -0.33126, 0.5
    constexpr std::array<std::int16_t, 3> cr = {8192, -6860, -1332};  // 0.5, -0.41869, -0.08131
    YccWeights weights;
    const auto at = rgb_offsets(layout);
    for (int c = 0; c < 3; ++c) {
        weights.y[at[c]] = y[c];
        weights.cb[at[c]] = cb[c];
        weights.cr[at[c]] = cr[c];
    }
    return weights;
}

// Luma of a row of 8.7 pixels: the weighted sum at 1 << 21 for 1.0, rounded.
void to_luma_plain(const std::int16_t* row, const YccWeights& k, std::uint32_t width, std::uint8_t* out)
{
    for (std::uint32_t x = 0; x < width; ++x) {
        std::int32_t sum = 1 << 20;
        for (int c = 0; c < 4; ++c)
            sum += k.y[c] * row[static_cast<std::size_t>(x) * 4 + c];
        out[x] = static_cast<std::uint8_t>(sum >> 21);
    }
}

std::uint8_t chroma_byte(std::int32_t sum)
{
    return static_cast<std::uint8_t>(std::clamp(((sum + (1 << 21)) >> 22) + 128, 0, 255));
}

// Chroma of 2 by 2 blocks: the two rows averaged (rounding up, as the vector kernel's unsigned
// average does), then the weighted sums of the block's two columns together, at 1 << 22 for 1.0.
void to_chroma_plain(const std::int16_t* top, const std::int16_t* bottom, const YccWeights& k, std::uint32_t count,
                     std::uint8_t* cb, std::uint8_t* cr)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        std::int32_t blue = 0;
        std::int32_t red = 0;
        for (std::size_t at = static_cast<std::size_t>(i) * 8; at < static_cast<std::size_t>(i) * 8 + 8; ++at) {
            const std::int32_t value = (top[at] + bottom[at] + 1) >> 1;
            blue += k.cb[at % 4] * value;
            red += k.cr[at % 4] * value;
        }
        cb[i] = chroma_byte(blue);
        cr[i] = chroma_byte(red);
    }
}

// The plain first pass in the kernel set's form; the next source row is left to the processor.
void blend_rows_plain_kernel(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t taps,
                             std::size_t n, const std::uint8_t*, std::int16_t* out)
{
    blend_rows_plain(rows, weights, taps, n, out);
}

// The plain second pass over both rows, in the kernel set's form (the spread weights are the vector
// kernel's).
void blend_columns_plain_kernel(const std::int16_t* const* rows, const std::uint32_t* first, const std::int16_t*,
                                const std::int16_t* weights, std::uint32_t taps, std::uint32_t width,
                                std::int16_t* const* out)
{
    for (int r = 0; r < 2; ++r)
        blend_columns_plain(rows[r], first, weights, taps, width, out[r]);
}

#if defined(__x86_64__)
// 16 bytes as words, times 128.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i widened_bytes_avx2(const std::uint8_t* at)
{
    return _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))), 7);
}

// The first pass, 32 bytes at a time: each tap's bytes widened to words, times 128, times the
// tap's weight with rounding. Taps = 0 reads the count at run time. The source row after the last
// tap (`ahead`, if any) is fetched into the cache meanwhile, for the next output row: the
// processor's own prefetching stops at each 4 KiB page of a captured frame, which is read once.
template <std::uint32_t Taps>
[[gnu::target("avx2")]] void blend_rows_avx2(const std::uint8_t* const* rows, const std::int16_t* weights,
                                             std::uint32_t taps, std::size_t n, const std::uint8_t* ahead,
                                             std::int16_t* out)
{
    const std::uint32_t count = Taps ? Taps : taps;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        if (ahead)
            _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T0);
        __m256i low = _mm256_setzero_si256();
        __m256i high = _mm256_setzero_si256();
        for (std::uint32_t k = 0; k < count; ++k) {
            const __m256i weight = _mm256_set1_epi16(weights[k]);
            low = _mm256_add_epi16(low, _mm256_mulhrs_epi16(widened_bytes_avx2(rows[k] + i), weight));
            high = _mm256_add_epi16(high, _mm256_mulhrs_epi16(widened_bytes_avx2(rows[k] + i + 16), weight));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), high);
    }
    for (; i < n; ++i) {
        std::int32_t sum = 0;
        for (std::uint32_t k = 0; k < count; ++k)
            sum += share(rows[k][i] << 7, weights[k]);
        out[i] = static_cast<std::int16_t>(sum);
    }
}

// Outputs x and x + 1 of the second pass for two rows at once (sharing the loads of the weights
// and of where the outputs start), one output in each half: their taps two by two (two pixels in
// 128 bits), each word times its tap's weight with rounding, the pairs added; the two pixels of
// each half are summed by the caller.
[[gnu::target("avx2"), gnu::always_inline]] inline void
column_shares_avx2(const std::int16_t* const* rows, const std::uint32_t* first, const std::int16_t* spread,
                   std::uint32_t pairs, std::uint32_t x, __m256i* sums)
{
    const std::size_t left = static_cast<std::size_t>(first[x]) * 4;
    const std::size_t right = static_cast<std::size_t>(first[x + 1]) * 4;
    const std::int16_t* weights = spread + static_cast<std::size_t>(x / 2) * pairs * 16;
    sums[0] = _mm256_setzero_si256();
    sums[1] = _mm256_setzero_si256();
    for (std::uint32_t p = 0; p < pairs; ++p) {
        const __m256i weight = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 16 * p));
        for (int r = 0; r < 2; ++r) {
            const __m256i words = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(rows[r] + right + 8 * p),
                                                      reinterpret_cast<const __m128i*>(rows[r] + left + 8 * p));
            sums[r] = _mm256_add_epi16(sums[r], _mm256_mulhrs_epi16(words, weight));
        }
    }
}

// Four outputs of two rows at a time: the 64-bit pixel sums of x | x + 1 and x + 2 | x + 3 added
// crosswise, which leaves the outputs as x, x + 2 | x + 1, x + 3 for a last permute.
template <std::uint32_t Pairs>
[[gnu::target("avx2")]] void blend_columns_avx2(const std::int16_t* const* rows, const std::uint32_t* first,
                                                const std::int16_t* spread, const std::int16_t* weights,
                                                std::uint32_t taps, std::uint32_t width, std::int16_t* const* out)
{
    const std::uint32_t pairs = Pairs ? Pairs : (taps + 1) / 2;
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        __m256i front[2];
        __m256i back[2];
        column_shares_avx2(rows, first, spread, pairs, x, front);
        column_shares_avx2(rows, first, spread, pairs, x + 2, back);
        for (int r = 0; r < 2; ++r) {
            const __m256i sums =
                _mm256_add_epi16(_mm256_unpacklo_epi64(front[r], back[r]), _mm256_unpackhi_epi64(front[r], back[r]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + static_cast<std::size_t>(x) * 4),
                                _mm256_permute4x64_epi64(sums, 0xd8));
        }
    }
    for (int r = 0; r < 2; ++r) {
        blend_columns_plain(rows[r], first + x, weights + static_cast<std::size_t>(x) * taps, taps, width - x,
                            out[r] + static_cast<std::size_t>(x) * 4);
    }
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i weights_vector(const std::array<std::int16_t, 4>& k)
{
    return _mm256_setr_epi16(k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3], k[0], k[1], k[2],
                             k[3]);
}

// Luma of 16 pixels as words in order: each pixel's two multiply-add sums added by the horizontal
// add, which leaves pixels 0, 1, 4, 5 | 2, 3, 6, 7 of each 8; a permute puts them in order.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i luma_words_avx2(const std::int16_t* at, __m256i weights)
{
    const __m256i half = _mm256_set1_epi32(1 << 20);
    __m256i products[4];
    for (int i = 0; i < 4; ++i)
        products[i] = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 16 * i)), weights);
    const __m256i a = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(products[0], products[1]), half), 21);
    const __m256i b = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(products[2], products[3]), half), 21);
    return _mm256_permutevar8x32_epi32(_mm256_packs_epi32(a, b), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Luma of 32 pixels at a time.
[[gnu::target("avx2")]] void to_luma_avx2(const std::int16_t* row, const YccWeights& k, std::uint32_t width,
                                          std::uint8_t* out)
{
    const __m256i weights = weights_vector(k.y);
    std::uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const std::int16_t* at = row + static_cast<std::size_t>(x) * 4;
        const __m256i bytes = _mm256_packus_epi16(luma_words_avx2(at, weights), luma_words_avx2(at + 64, weights));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute4x64_epi64(bytes, 0xd8));
    }
    to_luma_plain(row + static_cast<std::size_t>(x) * 4, k, width - x, out + x);
}

// The chroma bytes (as 32-bit values) of 8 blocks from their rows' averages: each pixel's sums
// added by one horizontal add and each block's two pixels by another, leaving blocks 0, 2, 4, 6 in
// the low half and 1, 3, 5, 7 in the high one.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i chroma_sums_avx2(const __m256i* values, __m256i weights)
{
    const __m256i front =
        _mm256_hadd_epi32(_mm256_madd_epi16(values[0], weights), _mm256_madd_epi16(values[1], weights));
    const __m256i back =
        _mm256_hadd_epi32(_mm256_madd_epi16(values[2], weights), _mm256_madd_epi16(values[3], weights));
    const __m256i sums = _mm256_hadd_epi32(front, back);
    return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(1 << 21)), 22),
                            _mm256_set1_epi32(128));
}

// Chroma of 8 blocks (16 pixels of two rows) at a time: the rows averaged, then the blocks' sums,
// whose two halves the last unpack interleaves.
[[gnu::target("avx2")]] void to_chroma_avx2(const std::int16_t* top, const std::int16_t* bottom, const YccWeights& k,
                                            std::uint32_t count, std::uint8_t* cb, std::uint8_t* cr)
{
    const __m256i blue_weights = weights_vector(k.cb);
    const __m256i red_weights = weights_vector(k.cr);
    std::uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i values[4];
        for (int v = 0; v < 4; ++v) {
            const std::size_t at = static_cast<std::size_t>(i) * 8 + 16 * static_cast<std::size_t>(v);
            values[v] = _mm256_avg_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + at)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + at)));
        }
        const __m256i words =
            _mm256_packs_epi32(chroma_sums_avx2(values, blue_weights), chroma_sums_avx2(values, red_weights));
        const __m256i bytes = _mm256_packus_epi16(words, _mm256_setzero_si256());
        const __m128i ordered = _mm_unpacklo_epi8(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + i), ordered);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + i), _mm_unpackhi_epi64(ordered, ordered));
    }
    const std::size_t at = static_cast<std::size_t>(i) * 8;
    to_chroma_plain(top + at, bottom + at, k, count - i, cb + i, cr + i);
}

// The vector passes in the kernel set's form, each unrolled for the tap counts it meets most: the
// first pass for 2 (an exact halving) and 3 (a ratio below 2), the second for up to 2 and up to 4.
void blend_rows_vector(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t taps, std::size_t n,
                       const std::uint8_t* ahead, std::int16_t* out)
{
    const auto blend = taps == 2 ? blend_rows_avx2<2> : taps == 3 ? blend_rows_avx2<3> : blend_rows_avx2<0>;
    blend(rows, weights, taps, n, ahead, out);
}

void blend_columns_vector(const std::int16_t* const* rows, const std::uint32_t* first, const std::int16_t* spread,
                          const std::int16_t* weights, std::uint32_t taps, std::uint32_t width,
                          std::int16_t* const* out)
{
    const auto blend = taps <= 2 ? blend_columns_avx2<1> : taps <= 4 ? blend_columns_avx2<2> : blend_columns_avx2<0>;
    blend(rows, first, spread, weights, taps, width, out);
}

// Asked on first use, not while static objects are built: the processor's features are read in
// a constructor of their own, which may not have run by then.
bool has_avx2()
{
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}
#endif

}  // namespace

// One set of kernels for both passes and the YCbCr conversion; every set gives the same bytes.
struct FrameScaler::Kernels {
    // The first pass: one row of `n` words from the taps' source rows; `ahead`, if any, is the
    // source row after the last tap, which a kernel may fetch into the cache for the next row.
    void (*blend_rows)(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t taps, std::size_t n,
                       const std::uint8_t* ahead, std::int16_t* out);
    // The second pass: `width` pixels of two rows at once.
    void (*blend_columns)(const std::int16_t* const* rows, const std::uint32_t* first, const std::int16_t* spread,
                          const std::int16_t* weights, std::uint32_t taps, std::uint32_t width,
                          std::int16_t* const* out);
    void (*to_luma)(const std::int16_t* row, const YccWeights& k, std::uint32_t width, std::uint8_t* out);
    void (*to_chroma)(const std::int16_t* top, const std::int16_t* bottom, const YccWeights& k, std::uint32_t count,
                      std::uint8_t* cb, std::uint8_t* cr);
    bool vector = false;
};

const FrameScaler::Kernels& FrameScaler::pick_kernels(ScaleKernels kernels)
{
    static constexpr Kernels plain{blend_rows_plain_kernel, blend_columns_plain_kernel, to_luma_plain, to_chroma_plain,
                                   false};
#if defined(__x86_64__)
    static constexpr Kernels avx2{blend_rows_vector, blend_columns_vector, to_luma_avx2, to_chroma_avx2, true};
    if (kernels == ScaleKernels::best && has_avx2())
        return avx2;
#endif
    return plain;
}

std::vector<float> coverage_weights(float lo, float hi, std::uint64_t first, std::uint64_t end)
{
    std::vector<float> weights;
    for (std::uint64_t k = first; k < end; ++k) {
        const float left = static_cast<float>(k);
        const float right = static_cast<float>(k + 1);
        const float w = std::min(hi, right) - std::max(lo, left);
        weights.push_back(std::max(0.0f, w));
    }
    return weights;
}

SourceSpan area_span(float lo, float hi, std::uint64_t n)
{
    std::uint64_t first = to_index(std::floor(lo));
    if (first > n - 1)
        first = n - 1;
    std::uint64_t end = to_index(std::ceil(hi));
    if (end < first + 1)
        end = first + 1;
    else if (end > n)
        end = n;
    return SourceSpan{first, coverage_weights(lo, hi, first, end)};
}

int halving_steps(FrameSize from, FrameSize to)
{
    int steps = 0;
    std::uint32_t width = from.width;
    std::uint32_t height = from.height;
    while (width / 2 >= to.width && height / 2 >= to.height && width >= 2 && height >= 2) {
        width /= 2;
        height /= 2;
        ++steps;
    }
    return steps;
}

FrameScaler::FrameScaler(ScaleKernels kernels) : m_kernels(&pick_kernels(kernels)) {}
FrameScaler::~FrameScaler() = default;

bool FrameScaler::runs_vector_kernels() const
{
    return m_kernels->vector;
}

// The weights of one axis. A halved index k stands for source indices k << halvings and the
// (1 << halvings) - 1 after it, each with an equal share of its weight; the area average's float
// coverage of the halved indices gives the rest. Each output's weights are scaled to sum to
// exactly weight_one, the rounding left over going to its largest weight (a lone weight of 1
// stays one short of it, to fit a 16-bit word); then all outputs are
// given as many taps as the widest, starting earlier (or with zeros after) where needed.
FrameScaler::Axis FrameScaler::make_axis(std::uint32_t source, std::uint32_t target, int halvings)
{
    const std::uint64_t unit = std::uint64_t{1} << halvings;
    const std::uint64_t halved = source >> halvings;
    const float scale = static_cast<float>(halved) / static_cast<float>(target);
    std::vector<std::uint64_t> firsts;
    std::vector<std::vector<std::int32_t>> taps;
    firsts.reserve(target);
    taps.reserve(target);
    for (std::uint32_t x = 0; x < target; ++x) {
        const SourceSpan span = area_span(static_cast<float>(x) * scale, static_cast<float>(x + 1) * scale, halved);
        double total = 0;
        for (float w : span.weights)
            total += w;
        std::vector<std::int32_t> quantized;
        for (float w : span.weights) {
            const double share = total > 0 ? w / total / static_cast<double>(unit) : 1.0 / static_cast<double>(unit);
            quantized.insert(quantized.end(), unit, static_cast<std::int32_t>(std::lround(share * weight_one)));
        }
        // Taps of no weight at either end are not read at all.
        std::uint64_t first = span.first * unit;
        while (quantized.size() > 1 && quantized.front() == 0) {
            quantized.erase(quantized.begin());
            ++first;
        }
        while (quantized.size() > 1 && quantized.back() == 0)
            quantized.pop_back();
        std::int64_t sum = 0;
        for (std::int32_t q : quantized)
            sum += q;
        auto largest = std::max_element(quantized.begin(), quantized.end());
        *largest = static_cast<std::int32_t>(*largest + static_cast<std::int64_t>(weight_one) - sum);
        firsts.push_back(first);
        taps.push_back(std::move(quantized));
    }

    Axis axis;
    for (const auto& t : taps)
        axis.taps = std::max<std::uint32_t>(axis.taps, static_cast<std::uint32_t>(t.size()));
    axis.first.reserve(target);
    axis.weights.assign(static_cast<std::size_t>(target) * axis.taps, 0);
    for (std::uint32_t x = 0; x < target; ++x) {
        // Never past the source's end: a late output starts early, its first weights 0.
        const std::uint64_t first = std::min<std::uint64_t>(firsts[x], source - axis.taps);
        axis.first.push_back(static_cast<std::uint32_t>(first));
        const std::size_t at = static_cast<std::size_t>(x) * axis.taps + (firsts[x] - first);
        for (std::size_t k = 0; k < taps[x].size(); ++k)
            axis.weights[at + k] = static_cast<std::int16_t>(std::min(taps[x][k], weight_max));
    }
    // For the second pass, two outputs at a time (the last one alone with a partner of no
    // weight): for each pair of taps, the first output's two weights 4 times each (once per byte
    // of a pixel), then the second output's.
    const std::uint32_t pairs = (axis.taps + 1) / 2;
    axis.spread.assign(static_cast<std::size_t>((target + 1) / 2) * pairs * 16, 0);
    for (std::uint32_t x = 0; x < target; ++x) {
        for (std::uint32_t k = 0; k < axis.taps; ++k) {
            const std::size_t at = (static_cast<std::size_t>(x / 2) * pairs + k / 2) * 16 + (x % 2) * 8 + (k % 2) * 4;
            std::fill_n(axis.spread.begin() + static_cast<std::ptrdiff_t>(at), 4,
                        axis.weights[static_cast<std::size_t>(x) * axis.taps + k]);
        }
    }
    return axis;
}

void FrameScaler::prepare(const PixelView& source, FrameSize to)
{
    const FrameSize from{source.width, source.height};
    if (from == m_from && to == m_to && m_row)
        return;
    const int halvings = halving_steps(from, to);
    m_columns = make_axis(from.width, to.width, halvings);
    m_rows = make_axis(from.height, to.height, halvings);
    // Two rows, each four pixels more than the source's width, zero: the second pass loads its
    // taps 4 pixels at a time, past the end for the last outputs, with weights of 0 there.
    m_row = std::make_unique<std::int16_t[]>((static_cast<std::size_t>(from.width) + 4) * 4 * 2);
    m_scaled = std::make_unique<std::int16_t[]>((static_cast<std::size_t>(to.width) + 1) * 4 * 2);
    m_sources.reserve(m_rows.taps);
    const std::size_t pixels = static_cast<std::size_t>(to.width) * to.height;
    const std::size_t chroma = static_cast<std::size_t>((to.width + 1) / 2) * ((to.height + 1) / 2);
    const std::size_t out_bytes = std::max(pixels * 4, pixels + 2 * chroma);
    if (out_bytes > m_out_capacity) {
        m_out = std::make_unique_for_overwrite<std::uint8_t[]>(out_bytes);
        m_out_capacity = out_bytes;
    }
    m_from = from;
    m_to = to;
}

void FrameScaler::scale_rows(const PixelView& source, std::uint32_t y, std::int16_t* top, std::int16_t* bottom)
{
    // Columns past the last one any output reads are left out of the first pass.
    const std::size_t row_bytes =
        std::min<std::size_t>(static_cast<std::size_t>(m_columns.first.back()) + m_columns.taps, source.width) * 4;
    const std::size_t row_words = (static_cast<std::size_t>(source.width) + 4) * 4;
    std::int16_t* const blended[2] = {m_row.get(), m_row.get() + row_words};
    for (std::uint32_t r = 0; r < 2; ++r) {
        const std::uint32_t at = std::min(y + r, m_to.height - 1);
        m_sources.clear();
        for (std::uint32_t k = 0; k < m_rows.taps; ++k)
            m_sources.push_back(source.data + (static_cast<std::size_t>(m_rows.first[at]) + k) * source.stride);
        const std::int16_t* row_weights = m_rows.weights.data() + static_cast<std::size_t>(at) * m_rows.taps;
        const std::uint32_t next = m_rows.first[at] + m_rows.taps;
        const std::uint8_t* ahead =
            next < source.height ? source.data + static_cast<std::size_t>(next) * source.stride : nullptr;
        m_kernels->blend_rows(m_sources.data(), row_weights, m_rows.taps, row_bytes, ahead, blended[r]);
    }
    std::int16_t* const out[2] = {top, bottom};
    const std::uint32_t width = m_to.width;
    m_kernels->blend_columns(blended, m_columns.first.data(), m_columns.spread.data(), m_columns.weights.data(),
                             m_columns.taps, width, out);
    // The pixel after the last, a copy of it: where an odd width's last chroma block reads.
    for (int r = 0; r < 2; ++r)
        std::copy_n(out[r] + static_cast<std::size_t>(width - 1) * 4, 4, out[r] + static_cast<std::size_t>(width) * 4);
}

PixelView FrameScaler::scale(const PixelView& source, FrameSize target)
{
    prepare(source, target);
    const std::size_t out_stride = static_cast<std::size_t>(target.width) * 4;
    const std::size_t row_words = (static_cast<std::size_t>(target.width) + 1) * 4;
    std::int16_t* const scaled[2] = {m_scaled.get(), m_scaled.get() + row_words};
    for (std::uint32_t y = 0; y < target.height; y += 2) {
        scale_rows(source, y, scaled[0], scaled[1]);
        for (std::uint32_t r = 0; r < 2 && y + r < target.height; ++r) {
            std::uint8_t* out = m_out.get() + (y + r) * out_stride;
            for (std::size_t i = 0; i < out_stride; ++i)
                out[i] = static_cast<std::uint8_t>((scaled[r][i] + 64) >> 7);
        }
    }
    return {m_out.get(), target.width, target.height, out_stride, source.layout};
}

std::uint32_t FrameScaler::rows_needed(std::uint32_t y) const
{
    const std::uint32_t last = std::min(y + 1, m_to.height - 1);
    return std::min(std::max(m_rows.first[y], m_rows.first[last]) + m_rows.taps, m_from.height);
}

YuvPlanes FrameScaler::scale_to_yuv(const PixelView& source, FrameSize target)
{
    return *scale_to_yuv(source, target, all_rows_ready());
}

std::optional<YuvPlanes> FrameScaler::scale_to_yuv(const PixelView& source, FrameSize target, RowsReady& rows)
{
    prepare(source, target);
    const auto to_luma = m_kernels->to_luma;
    const auto to_chroma = m_kernels->to_chroma;
    const YccWeights weights = ycc_weights(source.layout);
    const std::uint32_t chroma_width = (target.width + 1) / 2;
    const std::uint32_t chroma_height = (target.height + 1) / 2;
    YuvPlanes planes;
    planes.width = target.width;
    planes.height = target.height;
    std::uint8_t* luma = m_out.get();
    std::uint8_t* blue = luma + static_cast<std::size_t>(target.width) * target.height;
    std::uint8_t* red = blue + static_cast<std::size_t>(chroma_width) * chroma_height;
    planes.planes = {luma, blue, red};
    planes.strides = {static_cast<int>(target.width), static_cast<int>(chroma_width), static_cast<int>(chroma_width)};

    // Two output rows at a time, converted to luma while they are in cache, then their chroma; an
    // odd height's last row stands in for the row below it (scale_rows repeats it).
    const std::size_t row_words = (static_cast<std::size_t>(target.width) + 1) * 4;
    std::int16_t* const top = m_scaled.get();
    std::int16_t* const bottom = top + row_words;
    for (std::uint32_t y = 0; y < target.height; y += 2) {
        if (!rows.wait(rows_needed(y)))
            return std::nullopt;
        scale_rows(source, y, top, bottom);
        to_luma(top, weights, target.width, luma + static_cast<std::size_t>(y) * target.width);
        if (y + 1 < target.height)
            to_luma(bottom, weights, target.width, luma + static_cast<std::size_t>(y + 1) * target.width);
        const std::size_t at = static_cast<std::size_t>(y / 2) * chroma_width;
        to_chroma(top, bottom, weights, chroma_width, blue + at, red + at);
    }
    return planes;
}

}  // namespace qm::screen
