// Two lanes to a vector (SSE2), through mix_lanes_together
// (channel/mix_lanes.h); a lone channel goes through the scalar kernel.
#include "channel/mix_lanes.h"

#if defined(MELKORA_PAIR_MIX)
#include <immintrin.h>

namespace {

// Two lanes to a vector, each element exactly as the scalar lanes compute it
// (packed IEEE operations round as scalar ones do).
struct VPair {
    static constexpr int kWidth = 2;
    using Vec = __m128d;
    using Totals = __m128i;
    using Inputs = __m128d;

    static void load(Vec& v, const double* from) { v = _mm_load_pd(from); }
    static void store(double* to, const Vec& v) { _mm_store_pd(to, v); }
    static void clear(__m128d& v) { v = _mm_setzero_pd(); }
    static void clear(__m128i& v) { v = _mm_setzero_si128(); }

    // The low 32 bits of trunc_i64 of both elements, from the processor's
    // conversion; it yields INT32_MIN where the value is out of its range,
    // and only then can the two differ (by more than the low 16 bits every
    // caller keeps, for values of 2^31 and beyond).
    static __m128i trunc(__m128d v) {
        const __m128i t = _mm_cvttpd_epi32(v);
        const __m128i odd = _mm_cmpeq_epi32(t, _mm_set1_epi32(INT32_MIN));
        if ((_mm_movemask_epi8(odd) & 0xFF) == 0) return t;
        alignas(16) double d[2];
        _mm_store_pd(d, v);
        return _mm_setr_epi32(trunc_i32(d[0]), trunc_i32(d[1]), 0, 0);
    }

    // Sign-extends the low 16 bits of each 32-bit element: wrap_i16.
    static __m128i wrap(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }

    // One frame: adds the lanes' left and right contributions (32-bit
    // wrapping, as the scalar lanes' totals) into the two low elements of
    // `left` and `right`, and ORs the inputs' bits into `inputs`.
    template <bool kFilter>
    static void step(LaneVectors<VPair>& p, uint32_t i, __m128i& left, __m128i& right, __m128d& inputs) {
        const __m128d x0 = _mm_cvtepi32_pd(_mm_setr_epi32(p.sums[0][i], p.sums[1][i], 0, 0));
        inputs = _mm_or_pd(inputs, x0);
        if constexpr (kFilter) {
            __m128d y = _mm_add_pd(_mm_mul_pd(p.b1, p.x1), _mm_mul_pd(p.b0, x0));
            y = _mm_add_pd(y, _mm_mul_pd(p.b2, p.x2));
            y = _mm_sub_pd(y, _mm_mul_pd(p.a1, p.y1));
            y = _mm_sub_pd(y, _mm_mul_pd(p.a2, p.y2));
            y = _mm_div_pd(y, p.a0);
            p.x2 = p.x1;
            p.x1 = x0;
            p.y2 = p.y1;
            p.y1 = _mm_cvtepi32_pd(wrap(trunc(y)));
            p.fs = p.y1;
        } else {
            p.fs = x0;
        }
        const __m128d k127 = _mm_set1_pd(127);
        const __m128d level =
            _mm_div_pd(_mm_mul_pd(_mm_div_pd(_mm_mul_pd(p.volume, p.fs), k127), p.expression), k127);
        left = _mm_add_epi32(left, trunc(_mm_mul_pd(p.gl, level)));
        right = _mm_add_epi32(right, trunc(_mm_mul_pd(p.gr, level)));
    }

    // Both lanes' total: the first two 32-bit elements added.
    static int32_t total(const __m128i& v) { return _mm_cvtsi128_si32(_mm_add_epi32(v, _mm_shuffle_epi32(v, 1))); }

    // Some input was not zero: converted integers are +0.0 (all bits clear)
    // only for zero.
    static bool any(const __m128d& inputs) {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_castpd_si128(inputs), _mm_setzero_si128())) != 0xFFFF;
    }
};

// Two vectors (four channels) and more keep more chains in flight than the
// processor's dividers would otherwise allow.
template <int P, bool kFilter, bool kStore>
__attribute__((flatten)) bool mix_pair_group(const Lane* lanes, int n, uint32_t count, StereoFrame* out) {
    return mix_lanes_together<VPair, P, kFilter, kStore>(lanes, n, count, out);
}

}  // namespace

bool mix_pairs(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool filter, bool store) {
    if (n == 1) return mix_scalar_lanes(lanes, n, count, out, filter, store);
    return with_mix_mode(filter, store, [&]<bool kFilter, bool kStore>() {
        switch (n) {
        case 2: return mix_pair_group<1, kFilter, kStore>(lanes, n, count, out);
        case 3:
        case 4: return mix_pair_group<2, kFilter, kStore>(lanes, n, count, out);
        case 5:
        case 6: return mix_pair_group<3, kFilter, kStore>(lanes, n, count, out);
        default: return mix_pair_group<4, kFilter, kStore>(lanes, n, count, out);
        }
    });
}
#endif
