#include "screen/frames/scale.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm::screen {

namespace {

// Each output's weights sum to this: a weight fits a signed 16-bit word, and a weighted sum of
// 8.7 fixed-point words stays below 2^30.
constexpr std::uint32_t weight_one = 1u << 14;

// floor or ceil of a float as an unsigned index: negative gives 0, beyond the range the largest.
std::uint64_t to_index(float value)
{
    if (!(value > 0))
        return 0;
    if (value >= 18446744073709551615.0f)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// The two passes run once per output row. Fixed point: the first pass's row holds each byte as
// 8.7 (the weighted sum of source bytes with weights summing to 1 << 14, shifted right by 7, at
// most 32640, so that it fits a signed 16-bit word); the second pass's sums are that times
// weights of 1 << 14 again, so a value of 1.0 is 1 << 21. Plain loops serve every processor (the
// compiler vectorizes them, this file being built for that); x86-64 processors with AVX2 get
// kernels that multiply and add pairs of 16-bit words, with the same integer results.

void blend_rows_plain(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t taps, std::size_t n,
                      std::int16_t* out)
{
    // A chunk at a time, tap by tap, so that each inner loop is one the compiler vectorizes.
    constexpr std::size_t chunk = 256;
    std::int32_t sums[chunk];
    for (std::size_t base = 0; base < n; base += chunk) {
        const std::size_t m = std::min(chunk, n - base);
        for (std::size_t i = 0; i < m; ++i)
            sums[i] = 64;
        for (std::uint32_t k = 0; k < taps; ++k) {
            const std::uint8_t* row = rows[k] + base;
            const std::int32_t weight = weights[k];
            for (std::size_t i = 0; i < m; ++i)
                sums[i] += weight * row[i];
        }
        for (std::size_t i = 0; i < m; ++i)
            out[base + i] = static_cast<std::int16_t>(sums[i] >> 7);
    }
}

void blend_columns_plain(const std::int16_t* row, const std::uint32_t* first, const std::int16_t* weights,
                         std::uint32_t taps, std::uint32_t width, std::uint8_t* out)
{
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::int16_t* pixel = row + static_cast<std::size_t>(first[x]) * 4;
        const std::int16_t* weight = weights + static_cast<std::size_t>(x) * taps;
        std::int32_t sum[4] = {1 << 20, 1 << 20, 1 << 20, 1 << 20};
        for (std::uint32_t k = 0; k < taps; ++k) {
            for (int c = 0; c < 4; ++c)
                sum[c] += weight[k] * pixel[k * 4 + c];
        }
        for (int c = 0; c < 4; ++c)
            out[static_cast<std::size_t>(x) * 4 + c] = static_cast<std::uint8_t>(sum[c] >> 21);
    }
}

#if defined(__x86_64__)
// Taps go in pairs: the words of two taps interleaved, times a pair of weights, summed in 32 bits
// by one multiply-add. An odd count's last pair has a second tap of weight 0 (the same row again
// in the first pass, the pixel after in the second, which the row buffer holds).

[[gnu::target("avx2")]] void blend_rows_avx2(const std::uint8_t* const* rows, const std::int16_t* weights,
                                             const std::int32_t* pairs, std::uint32_t taps, std::size_t n,
                                             std::int16_t* out)
{
    const std::uint32_t count = (taps + 1) / 2;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i low = _mm256_set1_epi32(64);
        __m256i high = low;
        for (std::uint32_t p = 0; p < count; ++p) {
            const std::uint32_t k = 2 * p;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1 < taps ? k + 1 : k] + i));
            const __m256i pair = _mm256_set1_epi32(pairs[p]);
            low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b)), pair));
            high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, b)), pair));
        }
        // low holds outputs 0-3 and 4-7 in its two halves, high 8-11 and 12-15; packing works per
        // half, so the 64-bit quarters come out as 0-3, 8-11, 4-7, 12-15 and are put in order.
        const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(low, 7), _mm256_srai_epi32(high, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(words, 0xd8));
    }
    for (; i < n; ++i) {
        std::int32_t sum = 64;
        for (std::uint32_t k = 0; k < taps; ++k)
            sum += weights[k] * rows[k][i];
        out[i] = static_cast<std::int16_t>(sum >> 7);
    }
}

// Outputs x and y of the second pass in the two halves of one vector, each as 4 sums; `lanes`
// holds their weight pairs as the multiply-add takes them.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i blend_two_avx2(const std::int16_t* row,
                                                                          const std::uint32_t* first,
                                                                          const std::int32_t* lanes, std::uint32_t taps,
                                                                          std::uint32_t x, std::uint32_t y)
{
    // Two pixels' words, tap by tap, become channel by channel with the taps side by side.
    const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3,
                                                10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const std::uint32_t count = (taps + 1) / 2;
    const std::int16_t* x_words = row + static_cast<std::size_t>(first[x]) * 4;
    const std::int16_t* y_words = row + static_cast<std::size_t>(first[y]) * 4;
    __m256i sum = _mm256_set1_epi32(1 << 20);
    for (std::uint32_t p = 0; p < count; ++p) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x_words + 8 * p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y_words + 8 * p));
        const __m256i words = _mm256_shuffle_epi8(_mm256_set_m128i(b, a), interleave);
        const __m256i pair = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 8 * p));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(words, pair));
    }
    return _mm256_srai_epi32(sum, 21);
}

[[gnu::target("avx2")]] void blend_columns_avx2(const std::int16_t* row, const std::uint32_t* first,
                                                const std::int16_t* weights, const std::int32_t* lanes,
                                                std::uint32_t taps, std::uint32_t width, std::uint8_t* out)
{
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        // Outputs x and x + 2 in one vector, x + 1 and x + 3 in the other: packing them together
        // gives the four pixels in order in the low 64 bits of each half.
        const std::int32_t* group = lanes + static_cast<std::size_t>(x) * 4 * ((taps + 1) / 2);
        const __m256i words =
            _mm256_packs_epi32(blend_two_avx2(row, first, group, taps, x, x + 2),
                               blend_two_avx2(row, first, group + 8 * ((taps + 1) / 2), taps, x + 1, x + 3));
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const __m256i ordered = _mm256_permute4x64_epi64(bytes, 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(x) * 4),
                         _mm256_castsi256_si128(ordered));
    }
    for (; x < width; ++x) {
        blend_columns_plain(row, first + x, weights + static_cast<std::size_t>(x) * taps, taps, 1,
                            out + static_cast<std::size_t>(x) * 4);
    }
}

// Asked on first use, not while static objects are built: the processor's features are read in
// a constructor of their own, which may not have run by then.
bool has_avx2()
{
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}
#endif

void blend_rows(const std::uint8_t* const* rows, const std::int16_t* weights,
                [[maybe_unused]] const std::int32_t* pairs, std::uint32_t taps, std::size_t n, std::int16_t* out)
{
#if defined(__x86_64__)
    if (has_avx2())
        return blend_rows_avx2(rows, weights, pairs, taps, n, out);
#endif
    blend_rows_plain(rows, weights, taps, n, out);
}

void blend_columns(const std::int16_t* row, const std::uint32_t* first, const std::int16_t* weights,
                   [[maybe_unused]] const std::int32_t* lanes, std::uint32_t taps, std::uint32_t width,
                   std::uint8_t* out)
{
#if defined(__x86_64__)
    if (has_avx2())
        return blend_columns_avx2(row, first, weights, lanes, taps, width, out);
#endif
    blend_columns_plain(row, first, weights, taps, width, out);
}

}  // namespace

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

FrameScaler::FrameScaler() = default;
FrameScaler::~FrameScaler() = default;

// The weights of one axis. A halved index k stands for source indices k << halvings and the
// (1 << halvings) - 1 after it, each with an equal share of its weight; the area average's float
// coverage of the halved indices gives the rest. Each output's weights are scaled to sum to
// exactly weight_one, the rounding left over going to its largest weight; then all outputs are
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
            axis.weights[at + k] = static_cast<std::int16_t>(taps[x][k]);
    }
    // The weights two by two as the multiply-add of 16-bit pairs takes them (the first in the low
    // half), an odd count's last one with 0.
    const std::uint32_t count = (axis.taps + 1) / 2;
    axis.pairs.reserve(static_cast<std::size_t>(target) * count);
    for (std::uint32_t x = 0; x < target; ++x) {
        const std::int16_t* weight = axis.weights.data() + static_cast<std::size_t>(x) * axis.taps;
        for (std::uint32_t k = 0; k < axis.taps; k += 2) {
            const auto low = static_cast<std::uint16_t>(weight[k]);
            const auto high = k + 1 < axis.taps ? static_cast<std::uint16_t>(weight[k + 1]) : std::uint16_t{0};
            axis.pairs.push_back(static_cast<std::int32_t>(low | (static_cast<std::uint32_t>(high) << 16)));
        }
    }
    // For the second pass, four outputs x .. x + 3 at a time: for x and x + 2, then for x + 1 and
    // x + 3, each pair of weights as 8 lanes, 4 for the one output and 4 for the other.
    axis.lanes.reserve(static_cast<std::size_t>(target / 4) * 4 * count * 4);
    for (std::uint32_t x = 0; x + 4 <= target; x += 4) {
        for (std::uint32_t a : {x, x + 1}) {
            for (std::uint32_t p = 0; p < count; ++p) {
                axis.lanes.insert(axis.lanes.end(), 4, axis.pairs[static_cast<std::size_t>(a) * count + p]);
                axis.lanes.insert(axis.lanes.end(), 4, axis.pairs[static_cast<std::size_t>(a + 2) * count + p]);
            }
        }
    }
    return axis;
}

void FrameScaler::prepare(FrameSize from, FrameSize to)
{
    if (from == m_from && to == m_to && m_row)
        return;
    const int halvings = halving_steps(from, to);
    m_columns = make_axis(from.width, to.width, halvings);
    m_rows = make_axis(from.height, to.height, halvings);
    // One pixel more than the source's width: the second tap of an odd count's last pair, of
    // weight 0, may read it.
    const std::size_t words = (static_cast<std::size_t>(from.width) + 1) * 4;
    m_row = std::make_unique_for_overwrite<std::int16_t[]>(words);
    std::fill(m_row.get() + words - 4, m_row.get() + words, std::int16_t{0});
    m_sources.reserve(m_rows.taps);
    const std::size_t out_bytes = static_cast<std::size_t>(to.width) * to.height * 4;
    if (out_bytes > m_out_capacity) {
        m_out = std::make_unique_for_overwrite<std::uint8_t[]>(out_bytes);
        m_out_capacity = out_bytes;
    }
    m_from = from;
    m_to = to;
}

PixelView FrameScaler::scale(const PixelView& source, FrameSize target)
{
    prepare({source.width, source.height}, target);
    const std::size_t out_stride = static_cast<std::size_t>(target.width) * 4;
    // Columns past the last one any output reads are left out of the first pass.
    const std::size_t row_bytes =
        std::min<std::size_t>(static_cast<std::size_t>(m_columns.first.back()) + m_columns.taps + 1, source.width) * 4;
    for (std::uint32_t y = 0; y < target.height; ++y) {
        m_sources.clear();
        for (std::uint32_t k = 0; k < m_rows.taps; ++k)
            m_sources.push_back(source.data + (static_cast<std::size_t>(m_rows.first[y]) + k) * source.stride);
        blend_rows(m_sources.data(), m_rows.weights.data() + static_cast<std::size_t>(y) * m_rows.taps,
                   m_rows.pairs.data() + static_cast<std::size_t>(y) * ((m_rows.taps + 1) / 2), m_rows.taps, row_bytes,
                   m_row.get());
        blend_columns(m_row.get(), m_columns.first.data(), m_columns.weights.data(), m_columns.lanes.data(),
                      m_columns.taps, target.width, m_out.get() + y * out_stride);
    }
    return {m_out.get(), target.width, target.height, out_stride, source.layout};
}

}  // namespace qm::screen
