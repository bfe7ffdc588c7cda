// Eight lanes to a vector (AVX-512F), where the processor has them: the split
// runs' filters and levels (channel/mix_split.h) with the operations of the
// quads (channel/mix_quads.cpp), element by element, so the same values, for
// twice the lanes per instruction.
#include "channel/mix_split.h"

#if defined(MELKORA_OCTET_MIX)
#include "channel/mix_wide.h"

// AVX-512 is enabled function by function, so code without this attribute, such as the check
// below, can run on any processor. Enter the kernels only where mix_vectors_octet() is true.
#define OCTET __attribute__((target("avx2,fma,avx512f")))
// The compiler's own 512-bit intrinsics start from deliberately undefined
// vectors, which its uninitialised-use warning takes for a fault.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

bool mix_vectors_octet() { return __builtin_cpu_supports("avx512f"); }

namespace {

struct VOctet;
using OctetLanes = LaneVectors<VOctet>;
using OctetGains = LaneGains<VOctet>;

struct VOctet {
    static constexpr int kWidth = 8;
    // At most kSplitLanes (24) lanes, eight to a vector.
    static constexpr int kMostGroups = 3;
    using Vec = __m512d;
    using Inputs = __m512i;

    static constexpr int segments(int n) { return octet_segments(n); }

    OCTET static void load(Vec& v, const double* from) { v = _mm512_load_pd(from); }
    OCTET static void store(double* to, const Vec& v) { _mm512_store_pd(to, v); }
    OCTET static void broadcast(Vec& v, double value) { v = _mm512_set1_pd(value); }
    template <bool kStore>
    OCTET static void put_totals(const int32_t* left, const int32_t* right, uint32_t used, StereoFrame* out) {
        put_wide_totals<kStore>(left, right, used, out);
    }
    OCTET static void clear(__m512i& v) { v = _mm512_setzero_si512(); }
    OCTET static bool any(const __m512i& inputs) { return _mm512_test_epi64_mask(inputs, inputs) != 0; }

    // The conversion yields INT32_MIN for a value out of range or a NaN, so one such element sends
    // all eight through trunc_i32. A true -2^31 takes that path too, which costs only time.
    OCTET static __m256i trunc(__m512d v) {
        const __m256i t = _mm512_cvttpd_epi32(v);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(t, _mm256_set1_epi32(INT32_MIN))) == 0) return t;
        alignas(64) double d[8];
        _mm512_store_pd(d, v);
        return _mm256_setr_epi32(trunc_i32(d[0]), trunc_i32(d[1]), trunc_i32(d[2]), trunc_i32(d[3]),
                                 trunc_i32(d[4]), trunc_i32(d[5]), trunc_i32(d[6]), trunc_i32(d[7]));
    }

    // The product with the rounded reciprocal can miss the true quotient in its last bit. The
    // fused a - q * 127 gives the remainder without an intermediate rounding, and the last step
    // adds its 127th part to q. Plain multiplies and adds here would lose that remainder.
    OCTET static __m512d div127(__m512d a) {
        const __m512d k127 = _mm512_set1_pd(127);
        const __m512d reciprocal = _mm512_set1_pd(1.0 / 127);
        const __m512d q = _mm512_mul_pd(a, reciprocal);
        return _mm512_fmadd_pd(_mm512_fnmadd_pd(q, k127, a), reciprocal, q);
    }

    // VQuad::filter for eight lanes; the inputs' bits ORed into `inputs`.
    OCTET static void filter(OctetLanes& o, uint32_t i, __m512i& inputs) {
        const __m512d x0 = _mm512_cvtepi32_pd(_mm256_cvtepi16_epi32(
            _mm_setr_epi16(o.sums[0][i], o.sums[1][i], o.sums[2][i], o.sums[3][i], o.sums[4][i], o.sums[5][i],
                           o.sums[6][i], o.sums[7][i])));
        // The OR works on integers because the packed-double OR belongs to AVX-512DQ, which OCTET
        // does not enable.
        inputs = _mm512_or_si512(inputs, _mm512_castpd_si512(x0));
        // The terms are summed in the scalar kernel's order, each multiply and add meant to round
        // by itself. Regrouping or fusing them could change the last bit, and through the
        // recursion every later frame.
        __m512d y = _mm512_add_pd(_mm512_mul_pd(o.b1, o.x1), _mm512_mul_pd(o.b0, x0));
        y = _mm512_add_pd(y, _mm512_mul_pd(o.b2, o.x2));
        y = _mm512_sub_pd(y, _mm512_mul_pd(o.a1, o.y1));
        y = _mm512_sub_pd(y, _mm512_mul_pd(o.a2, o.y2));
        y = _mm512_div_pd(y, o.a0);
        o.x2 = o.x1;
        o.x1 = x0;
        o.y2 = o.y1;
        // The comparison is "not less than, or unordered", so a NaN also leaves the short path.
        // One lane at or beyond 32768 in magnitude takes all eight through the wrap, which leaves
        // sums already in range as they are.
        if (_mm512_cmp_pd_mask(_mm512_abs_pd(y), _mm512_set1_pd(32768), _CMP_NLT_UQ) == 0) {
            o.y1 = _mm512_roundscale_pd(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        } else {
            const __m256i t = trunc(y);
            // Keeps the low 16 bits with their sign: 40000 becomes -25536.
            o.y1 = _mm512_cvtepi32_pd(_mm256_srai_epi32(_mm256_slli_epi32(t, 16), 16));
        }
        o.fs = o.y1;
    }

    // VQuad::transpose for eight rows of eight lanes.
    OCTET static void transpose(const double* row, int stride, __m512d* lane) {
        // The unpacks pair neighbouring rows: u[0] holds the even lanes of rows 0 and 1, u[1] the
        // odd ones. Each shuffle then takes 128-bit blocks 0 and 2 (0x88) or 1 and 3 (0xDD) of
        // both operands. So v0 has lanes 0 and 4 of rows 0 to 3, v4 the same of rows 4 to 7, and
        // lane[0] and lane[4] are drawn from those two.
        __m512d r[8];
        // The load is aligned, so `row` must lie on 64 bytes and `stride` be a multiple of 8.
        for (int i = 0; i < 8; ++i) r[i] = _mm512_load_pd(row + i * stride);
        __m512d u[8];
        for (int i = 0; i < 8; i += 2) {
            u[i] = _mm512_unpacklo_pd(r[i], r[i + 1]);
            u[i + 1] = _mm512_unpackhi_pd(r[i], r[i + 1]);
        }
        const __m512d v0 = _mm512_shuffle_f64x2(u[0], u[2], 0x88);
        const __m512d v1 = _mm512_shuffle_f64x2(u[0], u[2], 0xDD);
        const __m512d v2 = _mm512_shuffle_f64x2(u[1], u[3], 0x88);
        const __m512d v3 = _mm512_shuffle_f64x2(u[1], u[3], 0xDD);
        const __m512d v4 = _mm512_shuffle_f64x2(u[4], u[6], 0x88);
        const __m512d v5 = _mm512_shuffle_f64x2(u[4], u[6], 0xDD);
        const __m512d v6 = _mm512_shuffle_f64x2(u[5], u[7], 0x88);
        const __m512d v7 = _mm512_shuffle_f64x2(u[5], u[7], 0xDD);
        lane[0] = _mm512_shuffle_f64x2(v0, v4, 0x88);
        lane[1] = _mm512_shuffle_f64x2(v2, v6, 0x88);
        lane[2] = _mm512_shuffle_f64x2(v1, v5, 0x88);
        lane[3] = _mm512_shuffle_f64x2(v3, v7, 0x88);
        lane[4] = _mm512_shuffle_f64x2(v0, v4, 0xDD);
        lane[5] = _mm512_shuffle_f64x2(v2, v6, 0xDD);
        lane[6] = _mm512_shuffle_f64x2(v1, v5, 0xDD);
        lane[7] = _mm512_shuffle_f64x2(v3, v7, 0xDD);
    }

    // VQuad::contributions for eight frames.
    OCTET static void contributions(const OctetGains& g, __m512d fs, __m256i& left, __m256i& right) {
        const __m512d level = div127(_mm512_mul_pd(div127(_mm512_mul_pd(g.volume, fs)), g.expression));
        left = _mm512_cvttpd_epi32(_mm512_mul_pd(g.left, level));
        right = _mm512_cvttpd_epi32(_mm512_mul_pd(g.right, level));
    }

    OCTET static void add_contributions(const double* row, int stride, const OctetGains* gains,
                                        const SplitLane* split, int lanes, uint32_t t, int32_t* left,
                                        int32_t* right) {
        __m512d lane[8];
        transpose(row, stride, lane);
        // Unrolled, so that the transposed lanes stay in registers.
#pragma GCC unroll 8
        for (int k = 0; k < lanes; ++k) {
            // Steps before `own` are warm-up, and their frames belong to the segment before;
            // adding them would count those frames twice. The warm-up is a multiple of 8, so a
            // block of eight steps is skipped or added whole.
            if (t < split[k].own) continue;
            __m256i l_add, r_add;
            contributions(gains[k], lane[k], l_add, r_add);
            // With segments of 232 frames, the second starts at 232 and first adds at step 128, to
            // frames 360 to 367. Segment lengths and `t` are multiples of 8, which keeps these
            // addresses on the 32 bytes the aligned loads and stores need.
            __m256i* to_left = reinterpret_cast<__m256i*>(left + split[k].start + t);
            __m256i* to_right = reinterpret_cast<__m256i*>(right + split[k].start + t);
            _mm256_store_si256(to_left, _mm256_add_epi32(_mm256_load_si256(to_left), l_add));
            _mm256_store_si256(to_right, _mm256_add_epi32(_mm256_load_si256(to_right), r_add));
        }
    }
};

// mix_split and its helpers carry no target attribute, so flatten draws them into this function,
// where the vector operations can be inlined.
template <int G, bool kStore>
OCTET __attribute__((flatten)) uint32_t split_octets(const Lane* lanes, int n, uint32_t count, StereoFrame* out,
                                                     bool& sounded) {
    return mix_split<VOctet, G, kStore>(lanes, n, count, out, sounded);
}

}  // namespace

// Needs n from 1 to 8 and `count` from kSplitLeast to kSplitMost, since mix_split's arrays are
// sized for that. Five channels make 4 segments, 20 lanes and so 3 vectors, the last one padded
// with 4 silent lanes. The caller mixes the frames beyond the returned number.
uint32_t mix_split_octets(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool store, bool& sounded) {
    return with_split_groups<VOctet>(n, [&]<int G>() {
        return store ? split_octets<G, true>(lanes, n, count, out, sounded)
                     : split_octets<G, false>(lanes, n, count, out, sounded);
    });
}
#pragma GCC diagnostic pop
#endif
