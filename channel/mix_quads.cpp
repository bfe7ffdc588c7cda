// Four lanes to a vector (AVX2 and FMA), where the processor has them: the
// same operations as the pairs (channel/mix_pairs.cpp), lane by lane, so the
// same bytes, with twice the lanes per instruction; two vectors hold a group
// of up to eight channels. Long runs of a few channels are split in time
// (channel/mix_split.h).
#include "channel/mix_split.h"

#if defined(MELKORA_WIDE_MIX)
#include "channel/mix_wide.h"

bool mix_vectors_wide() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

namespace {

struct VQuad;
using QuadLanes = LaneVectors<VQuad>;
using QuadGains = LaneGains<VQuad>;

struct VQuad {
    static constexpr int kWidth = 4;
    static constexpr int kMostGroups = 4;
    using Vec = __m256d;
    using Totals = __m128i;
    using Inputs = __m256d;

    static constexpr int segments(int n) { return quad_segments(n); }

    WIDE static void load(Vec& v, const double* from) { v = _mm256_load_pd(from); }
    WIDE static void store(double* to, const Vec& v) { _mm256_store_pd(to, v); }
    WIDE static void broadcast(Vec& v, double value) { v = _mm256_set1_pd(value); }
    template <bool kStore>
    WIDE static void put_totals(const int32_t* left, const int32_t* right, uint32_t used, StereoFrame* out) {
        put_wide_totals<kStore>(left, right, used, out);
    }
    WIDE static void clear(__m256d& v) { v = _mm256_setzero_pd(); }
    WIDE static void clear(__m128i& v) { v = _mm_setzero_si128(); }

    // VPair::trunc (channel/mix_pairs.cpp) for four elements.
    WIDE static __m128i trunc(__m256d v) {
        const __m128i t = _mm256_cvttpd_epi32(v);
        const __m128i odd = _mm_cmpeq_epi32(t, _mm_set1_epi32(INT32_MIN));
        if (_mm_movemask_epi8(odd) == 0) return t;
        alignas(32) double d[4];
        _mm256_store_pd(d, v);
        return _mm_setr_epi32(trunc_i32(d[0]), trunc_i32(d[1]), trunc_i32(d[2]), trunc_i32(d[3]));
    }

    // quotient_by_127 (channel/exact_div.h) four elements at a time, so the
    // level's two divisions leave the divider to the filter's recursion.
    WIDE static __m256d div127(__m256d a) {
        const __m256d k127 = _mm256_set1_pd(127);
        const __m256d reciprocal = _mm256_set1_pd(1.0 / 127);
        const __m256d q = _mm256_mul_pd(a, reciprocal);
        return _mm256_fmadd_pd(_mm256_fnmadd_pd(q, k127, a), reciprocal, q);
    }

    // One frame of the filter (or, without it, the input as it is): the new
    // frame_sum of each lane, left in q.fs, and the inputs' bits ORed into
    // `inputs`.
    template <bool kFilter = true>
    WIDE static void filter(QuadLanes& q, uint32_t i, __m256d& inputs) {
        const __m256d x0 =
            _mm256_cvtepi32_pd(_mm_setr_epi32(q.sums[0][i], q.sums[1][i], q.sums[2][i], q.sums[3][i]));
        inputs = _mm256_or_pd(inputs, x0);
        if constexpr (kFilter) {
            __m256d y = _mm256_add_pd(_mm256_mul_pd(q.b1, q.x1), _mm256_mul_pd(q.b0, x0));
            y = _mm256_add_pd(y, _mm256_mul_pd(q.b2, q.x2));
            y = _mm256_sub_pd(y, _mm256_mul_pd(q.a1, q.y1));
            y = _mm256_sub_pd(y, _mm256_mul_pd(q.a2, q.y2));
            y = _mm256_div_pd(y, q.a0);
            q.x2 = q.x1;
            q.x1 = x0;
            q.y2 = q.y1;
            // Below 32768 in magnitude truncation needs no wrap, and rounding
            // toward zero in place is shorter on the recursion's path than the
            // conversions there and back (a zero's sign may differ, which no
            // later truncation sees).
            const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), y);
            if (_mm256_movemask_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(32768), _CMP_NLT_UQ)) == 0)
                q.y1 = _mm256_round_pd(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            else
                q.y1 = _mm256_cvtepi32_pd(_mm_srai_epi32(_mm_slli_epi32(trunc(y), 16), 16));
            q.fs = q.y1;
        } else {
            q.fs = x0;
        }
    }

    // filter and then the lanes' contributions, in one frame.
    template <bool kFilter>
    WIDE static void step(QuadLanes& q, uint32_t i, __m128i& left, __m128i& right, __m256d& inputs) {
        filter<kFilter>(q, i, inputs);
        const __m256d k127 = _mm256_set1_pd(127);
        const __m256d level =
            _mm256_div_pd(_mm256_mul_pd(_mm256_div_pd(_mm256_mul_pd(q.volume, q.fs), k127), q.expression), k127);
        left = _mm_add_epi32(left, trunc(_mm256_mul_pd(q.gl, level)));
        right = _mm_add_epi32(right, trunc(_mm256_mul_pd(q.gr, level)));
    }

    WIDE static int32_t total(const __m128i& t) {
        const __m128i v = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
        return _mm_cvtsi128_si32(_mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1)));
    }

    // Some input was not zero (see VPair::any).
    WIDE static bool any(const __m256d& inputs) {
        const __m128d v = _mm_or_pd(_mm256_castpd256_pd128(inputs), _mm256_extractf128_pd(inputs, 1));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_castpd_si128(v), _mm_setzero_si128())) != 0xFFFF;
    }

    // Four rows of four lanes, `stride` doubles apart, transposed: lane k's
    // four values in lane[k].
    WIDE static void transpose(const double* row, int stride, __m256d* lane) {
        const __m256d r0 = _mm256_load_pd(row);
        const __m256d r1 = _mm256_load_pd(row + stride);
        const __m256d r2 = _mm256_load_pd(row + 2 * stride);
        const __m256d r3 = _mm256_load_pd(row + 3 * stride);
        const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
        const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
        const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
        const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
        lane[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        lane[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        lane[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        lane[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }

    // A lane's left and right contributions for four frames' sums `fs`. A
    // product of a pan gain (at most 1) and a level (below 65800) is well
    // inside the 32-bit range, so the processor's conversion truncates it as
    // trunc_i32 does.
    WIDE static void contributions(const QuadGains& g, __m256d fs, __m128i& left, __m128i& right) {
        const __m256d level = div127(_mm256_mul_pd(div127(_mm256_mul_pd(g.volume, fs)), g.expression));
        left = _mm256_cvttpd_epi32(_mm256_mul_pd(g.left, level));
        right = _mm256_cvttpd_epi32(_mm256_mul_pd(g.right, level));
    }

    WIDE static void add_contributions(const double* row, int stride, const QuadGains* gains, const SplitLane* split,
                                       int lanes, uint32_t t, int32_t* left, int32_t* right) {
        __m256d lane[4];
        transpose(row, stride, lane);
        // Unrolled, so that the transposed lanes stay in registers.
#pragma GCC unroll 4
        for (int k = 0; k < lanes; ++k) {
            if (t < split[k].own) continue;
            __m128i l_add, r_add;
            contributions(gains[k], lane[k], l_add, r_add);
            __m128i* to_left = reinterpret_cast<__m128i*>(left + split[k].start + t);
            __m128i* to_right = reinterpret_cast<__m128i*>(right + split[k].start + t);
            _mm_store_si128(to_left, _mm_add_epi32(_mm_load_si128(to_left), l_add));
            _mm_store_si128(to_right, _mm_add_epi32(_mm_load_si128(to_right), r_add));
        }
    }
};

// The lanes' contributions for four frames: `fs` holds the frames' sums as
// the filter left them, four lanes to a row, `quads` rows apart. Adds each
// frame's left and right totals (32-bit wrapping, so in any order) into the
// elements of `left` and `right`.
WIDE inline void level_frames(const QuadGains* gains, int n, const double* fs, int quads, __m128i& left,
                              __m128i& right) {
    for (int q = 0; 4 * q < n; ++q) {
        __m256d lane[4];
        VQuad::transpose(fs + 4 * q, 4 * quads, lane);
        const int lanes = std::min(4, n - 4 * q);
        for (int k = 0; k < lanes; ++k) {
            __m128i l, r;
            VQuad::contributions(gains[4 * q + k], lane[k], l, r);
            left = _mm_add_epi32(left, l);
            right = _mm_add_epi32(right, r);
        }
    }
}

// Frames go in chunks through two loops: the filters' recursion alone, which
// is a chain of dependent operations per quad and leaves the processor room
// to run the quads' chains side by side, then the levels and pans of the
// chunk, which depend on nothing before them and go four frames to a vector.
constexpr uint32_t kQuadChunk = 256;

template <int Q, bool kFilter, bool kStore>
WIDE __attribute__((flatten)) bool mix_quads_chunked(const Lane* lanes, int n, uint32_t count, StereoFrame* out) {
    QuadLanes quads[Q];
    bool history = false;
    for (int q = 0; q < Q; ++q) history = load_lanes<VQuad>(quads[q], lanes + 4 * q, n - 4 * q) || history;
    QuadGains gains[4 * Q];
    for (int k = 0; k < n; ++k) lane_gains(gains[k], lanes[k]);
    __m256d inputs = _mm256_setzero_pd();
    // The chunk's sums, frame by frame, a quad's four lanes to a row; three
    // rows of zeros after the last frame let the tail go as four frames.
    alignas(32) double sums[kQuadChunk + 3][Q][4];
    for (uint32_t first = 0; first < count; first += kQuadChunk) {
        const uint32_t m = std::min(kQuadChunk, count - first);
        for (uint32_t i = 0; i < m; ++i) {
#pragma GCC unroll 2
            for (int q = 0; q < Q; ++q) {
                VQuad::filter<kFilter>(quads[q], first + i, inputs);
                _mm256_store_pd(sums[i][q], quads[q].fs);
            }
        }
        for (uint32_t i = m; i < m + 3; ++i)
            for (int q = 0; q < Q; ++q) _mm256_store_pd(sums[i][q], _mm256_setzero_pd());
        for (uint32_t i = 0; i < m; i += 4) {
            __m128i left = _mm_setzero_si128();
            __m128i right = _mm_setzero_si128();
            level_frames(gains, n, sums[i][0], Q, left, right);
            put_frames<kStore>(left, right, out + first + i, std::min(4u, m - i));
        }
    }
    for (int q = 0; q < Q; ++q) store_lanes<VQuad>(quads[q], lanes + 4 * q, n - 4 * q);
    return count != 0 && (history || VQuad::any(inputs));
}

template <bool kFilter, bool kStore>
WIDE __attribute__((flatten)) bool mix_quads_together(const Lane* lanes, int n, uint32_t count, StereoFrame* out) {
    return mix_lanes_together<VQuad, 1, kFilter, kStore>(lanes, n, count, out);
}

template <int G, bool kStore>
WIDE __attribute__((flatten)) uint32_t split_quads(const Lane* lanes, int n, uint32_t count, StereoFrame* out,
                                                   bool& sounded) {
    return mix_split<VQuad, G, kStore>(lanes, n, count, out, sounded);
}


}  // namespace

bool mix_quads(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool filter, bool store) {
    return with_mix_mode(filter, store, [&]<bool kFilter, bool kStore>() {
        return n <= 4 ? mix_quads_together<kFilter, kStore>(lanes, n, count, out)
                      : mix_quads_chunked<2, kFilter, kStore>(lanes, n, count, out);
    });
}

uint32_t mix_split_quads(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool store, bool& sounded) {
    return with_split_groups<VQuad>(n, [&]<int G>() {
        return store ? split_quads<G, true>(lanes, n, count, out, sounded)
                     : split_quads<G, false>(lanes, n, count, out, sounded);
    });
}
#endif
