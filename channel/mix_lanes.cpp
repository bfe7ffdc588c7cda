// The block of silence the lanes read for want of sums, the scalar kernel,
// and the kernel of two lanes to a vector (SSE2) through mix_lanes_together
// (channel/mix_lanes.h).
#include "channel/mix_lanes.h"

#if defined(MELKORA_PAIR_MIX)
#include <immintrin.h>
#endif

const int16_t kZeroSums[kBlockFrames] = {};

namespace {

// L lanes in locals, one after another per frame; a lane at rest is skipped.
template <int L, bool kFilter, bool kStore>
bool mix_scalar(const Lane* lanes, uint32_t count, StereoFrame* out) {
    const int16_t* sums[L];
    double b0[L], b1[L], b2[L], a0[L], a1[L], a2[L], gl[L], gr[L];
    uint8_t volume[L], expression[L];
    int16_t x1[L], x2[L], y1[L], y2[L], fs[L];
    for (int k = 0; k < L; ++k) {
        const ChannelState& s = *lanes[k].state;
        sums[k] = lanes[k].sums;
        b0[k] = s.filter_b0;
        b1[k] = s.filter_b1;
        b2[k] = s.filter_b2;
        a0[k] = s.filter_a0;
        a1[k] = s.filter_a1;
        a2[k] = s.filter_a2;
        gl[k] = lanes[k].gains.left;
        gr[k] = lanes[k].gains.right;
        volume[k] = s.volume;
        expression[k] = s.expression;
        x1[k] = s.filter_x1;
        x2[k] = s.filter_x2;
        y1[k] = s.filter_y1;
        y2[k] = s.filter_y2;
        fs[k] = s.frame_sum;
    }
    bool sounded = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t left = 0;
        uint32_t right = 0;
        for (int k = 0; k < L; ++k) {
            const int16_t x0 = sums[k][i];
            fs[k] = x0;
            if (x0 == 0 && x1[k] == 0 && x2[k] == 0 && y1[k] == 0 && y2[k] == 0) continue;
            sounded = true;
            if constexpr (kFilter) {
                const double y =
                    (b1[k] * x1[k] + b0[k] * x0 + b2[k] * x2[k] - a1[k] * y1[k] - a2[k] * y2[k]) / a0[k];
                x2[k] = x1[k];
                x1[k] = x0;
                y2[k] = y1[k];
                y1[k] = wrap_i16(trunc_i32(y));
                fs[k] = y1[k];
            }
            const double level = static_cast<double>(volume[k]) * fs[k] / 127 * expression[k] / 127;
            left += static_cast<uint32_t>(trunc_i32(gl[k] * level));
            right += static_cast<uint32_t>(trunc_i32(gr[k] * level));
        }
        if constexpr (kStore) {
            out[i].left = wrap_i16(static_cast<int32_t>(left));
            out[i].right = wrap_i16(static_cast<int32_t>(right));
        } else {
            out[i].left = add_i16(out[i].left, static_cast<int32_t>(left));
            out[i].right = add_i16(out[i].right, static_cast<int32_t>(right));
        }
    }
    for (int k = 0; k < L; ++k) {
        ChannelState& s = *lanes[k].state;
        s.filter_x1 = x1[k];
        s.filter_x2 = x2[k];
        s.filter_y1 = y1[k];
        s.filter_y2 = y2[k];
        s.frame_sum = fs[k];
    }
    return sounded;
}

}  // namespace

bool mix_scalar_lanes(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool filter, bool store) {
    return with_mix_mode(filter, store, [&]<bool kFilter, bool kStore>() {
        switch (n) {
        case 1: return mix_scalar<1, kFilter, kStore>(lanes, count, out);
        case 2: return mix_scalar<2, kFilter, kStore>(lanes, count, out);
        case 3: return mix_scalar<3, kFilter, kStore>(lanes, count, out);
        default: return mix_scalar<4, kFilter, kStore>(lanes, count, out);
        }
    });
}

#if defined(MELKORA_PAIR_MIX)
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
    return with_mix_mode(filter, store, [&]<bool kFilter, bool kStore>() {
        switch (n) {
        case 1: return mix_scalar<1, kFilter, kStore>(lanes, count, out);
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
