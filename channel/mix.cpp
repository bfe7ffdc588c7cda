#include "channel/mix.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "channel/exact_div.h"
#include "core/cr_math.h"
#include "core/worker_pool.h"

void update_channel_filter(ChannelTable& table, int channel) {
    ChannelState& s = table.channels[channel];
    const double rate = table.sample_rate;
    const double q = s.resonance * 8 / 127.0;
    double fc = 440.0 * cr_exp2((s.cutoff + 48 - 69) / 12.0);
    const double nyquist = rate * 0.5;
    fc = std::max(0.1 * nyquist, std::min(0.9 * nyquist, fc));
    const double w0 = 2 * kPi * fc / rate;
    const double alpha = cr_sin(w0) / (2 * q);
    s.filter_a0 = 1 + alpha;
    s.filter_a1 = -2 * cr_cos(w0);
    s.filter_a2 = 1 - alpha;
    s.filter_b1 = 1 - cr_cos(w0);
    s.filter_b0 = s.filter_b1 / 2;
    s.filter_b2 = s.filter_b1 / 2;
    s.filter_y1 = 0;
    s.filter_y2 = 0;
}

PanGains pan_gains(const ChannelState& state) {
    const double g = state.pan * (kPi / 2) / 127;
    return PanGains{cr_cos(g), cr_cos(g - kPi / 2)};
}

namespace {
// A silent channel whose filter has come to rest adds nothing and leaves its
// history at zero, so the mix arithmetic can be skipped for it.
bool at_rest(const ChannelState& s) {
    return s.frame_sum == 0 && filter_at_rest(s);
}

// The filter's output before truncation, for input x0 after the inputs x1,
// x2 and the outputs y1, y2 (16-bit values, exact as doubles).
double filter_output(const ChannelState& s, double x0, double x1, double x2, double y1, double y2) {
    return (s.filter_b1 * x1 + s.filter_b0 * x0 + s.filter_b2 * x2 - s.filter_a1 * y1 - s.filter_a2 * y2) /
           s.filter_a0;
}
}  // namespace

void mix_channel_frame(ChannelTable& table, int channel, StereoFrame& frame, const PanGains& gains) {
    ChannelState& s = table.channels[channel];
    if (at_rest(s)) return;
    if (table.filter_enabled) {
        const int16_t x0 = s.frame_sum;
        const double y = filter_output(s, x0, s.filter_x1, s.filter_x2, s.filter_y1, s.filter_y2);
        s.filter_x2 = s.filter_x1;
        s.filter_x1 = x0;
        s.filter_y2 = s.filter_y1;
        s.filter_y1 = wrap_i16(trunc_i32(y));
        s.frame_sum = s.filter_y1;
    }
    const double level = static_cast<double>(s.volume) * s.frame_sum / 127 * s.expression / 127;
    frame.left = add_i16(frame.left, trunc_i32(gains.left * level));
    frame.right = add_i16(frame.right, trunc_i32(gains.right * level));
}

// ---- Block mixing ------------------------------------------------------------
//
// The filter is a recursion through a division and two conversions, so one
// channel's frames form a long dependency chain. The kernel keeps up to four
// channels' state in locals and steps them together frame by frame, so the
// processor overlaps their chains. Each lane does, per frame, exactly the
// arithmetic of mix_channel_frame.

namespace {

constexpr int kMaxLanes = kMixGroupChannels;

struct Lane {
    ChannelState* state;
    const int16_t* sums;
    PanGains gains;
};

const int16_t kZeroSums[kBlockFrames] = {};

// Mixes `count` frames of the lanes. kStore: out[i] is overwritten with the
// lanes' total; otherwise the total is added to it. Returns false when every
// lane was at rest on every frame (nothing was added; a stored block is zero).
template <int L, bool kFilter, bool kStore>
bool mix_lanes(const Lane* lanes, uint32_t count, StereoFrame* out) {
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

#if defined(__SSE2__)
// The same arithmetic two lanes to a vector, each element exactly as the
// scalar lanes above compute it (packed IEEE operations round as scalar ones
// do). The filter's recursion runs through a division and two conversions
// per frame, so it is the latency of that chain that bounds a channel, and
// two vectors (four channels) keep more chains in flight than the processor's
// dividers would otherwise allow. Every lane is computed on every frame: one
// at rest (silent input, zero history) comes out as zero state and zero
// contribution, as if it had been skipped, even with the NaN coefficients of
// resonance 0 (NaN converts to a value whose low 16 bits are zero, as
// trunc_i64's INT64_MIN does). A padding lane is a channel at rest with
// zero gains.
//
// A lane leaves rest only through a non-zero input or a history it started
// with, so whether any lane sounded is known from the history at the start
// and the inputs, without testing the history on every frame.

// A lane's fields in the order the vectors hold them; the history last.
constexpr int kLaneFields = 15;
constexpr int kFirstHistory = 10;   // x1, x2, y1, y2, frame_sum

void lane_fields(const Lane* lane, double* v) {
    if (lane == nullptr) {   // padding: at rest, a0 = 1, no gain
        for (int f = 0; f < kLaneFields; ++f) v[f] = f == 3 ? 1 : 0;
        return;
    }
    const ChannelState& s = *lane->state;
    const double fields[kLaneFields] = {s.filter_b0, s.filter_b1, s.filter_b2, s.filter_a0, s.filter_a1,
                                        s.filter_a2, lane->gains.left, lane->gains.right,
                                        static_cast<double>(s.volume), static_cast<double>(s.expression),
                                        static_cast<double>(s.filter_x1), static_cast<double>(s.filter_x2),
                                        static_cast<double>(s.filter_y1), static_cast<double>(s.filter_y2),
                                        static_cast<double>(s.frame_sum)};
    for (int f = 0; f < kLaneFields; ++f) v[f] = fields[f];
}

// True when the lane's filter history (not frame_sum) is not all zero.
bool history_busy(const Lane* lane) { return lane != nullptr && !filter_at_rest(*lane->state); }

void store_lane(const Lane* lane, double x1, double x2, double y1, double y2, double fs) {
    if (lane == nullptr) return;
    ChannelState& s = *lane->state;
    s.filter_x1 = static_cast<int16_t>(x1);
    s.filter_x2 = static_cast<int16_t>(x2);
    s.filter_y1 = static_cast<int16_t>(y1);
    s.filter_y2 = static_cast<int16_t>(y2);
    s.frame_sum = static_cast<int16_t>(fs);
}

// Lane k of a group of n, or null for padding.
const Lane* lane_at(const Lane* lanes, int n, int k) { return k < n ? &lanes[k] : nullptr; }

struct PairState {
    __m128d b0, b1, b2, a0, a1, a2, gl, gr, volume, expression;
    __m128d x1, x2, y1, y2, fs;
    const int16_t* sums[2];
};

// The low 32 bits of trunc_i64 of both elements, from the processor's
// conversion; it yields INT32_MIN where the value is out of its range, and
// only then can the two differ (by more than the low 16 bits every caller
// keeps, for values of 2^31 and beyond).
inline __m128i trunc_pair(__m128d v) {
    const __m128i t = _mm_cvttpd_epi32(v);
    const __m128i odd = _mm_cmpeq_epi32(t, _mm_set1_epi32(INT32_MIN));
    if ((_mm_movemask_epi8(odd) & 0xFF) == 0) return t;
    alignas(16) double d[2];
    _mm_store_pd(d, v);
    return _mm_setr_epi32(trunc_i32(d[0]), trunc_i32(d[1]), 0, 0);
}

// Sign-extends the low 16 bits of each 32-bit element: wrap_i16.
inline __m128i wrap_pair(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }

// Loads lanes 0 and 1 of `lanes`; returns whether either starts with history.
bool load_pair(PairState& p, const Lane* a, const Lane* b) {
    const Lane* lanes[2] = {a, b};
    double v[2][kLaneFields];
    for (int k = 0; k < 2; ++k) {
        lane_fields(lanes[k], v[k]);
        p.sums[k] = lanes[k] != nullptr ? lanes[k]->sums : kZeroSums;
    }
    __m128d* to[kLaneFields] = {&p.b0, &p.b1, &p.b2, &p.a0, &p.a1, &p.a2, &p.gl, &p.gr, &p.volume, &p.expression,
                                &p.x1, &p.x2, &p.y1, &p.y2, &p.fs};
    for (int f = 0; f < kLaneFields; ++f) *to[f] = _mm_setr_pd(v[0][f], v[1][f]);
    return history_busy(a) || history_busy(b);
}

void store_pair(const PairState& p, const Lane* a, const Lane* b) {
    alignas(16) double x1[2], x2[2], y1[2], y2[2], fs[2];
    _mm_store_pd(x1, p.x1);
    _mm_store_pd(x2, p.x2);
    _mm_store_pd(y1, p.y1);
    _mm_store_pd(y2, p.y2);
    _mm_store_pd(fs, p.fs);
    const Lane* lanes[2] = {a, b};
    for (int k = 0; k < 2; ++k) store_lane(lanes[k], x1[k], x2[k], y1[k], y2[k], fs[k]);
}

// One frame of a pair: adds its left and right contributions (32-bit
// wrapping, as the scalar lanes' totals) into the two low elements of
// `left` and `right`, and ORs the inputs' bits into `inputs`.
template <bool kFilter>
inline void step_pair(PairState& p, uint32_t i, __m128i& left, __m128i& right, __m128d& inputs) {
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
        p.y1 = _mm_cvtepi32_pd(wrap_pair(trunc_pair(y)));
        p.fs = p.y1;
    } else {
        p.fs = x0;
    }
    const __m128d k127 = _mm_set1_pd(127);
    const __m128d level = _mm_div_pd(_mm_mul_pd(_mm_div_pd(_mm_mul_pd(p.volume, p.fs), k127), p.expression), k127);
    left = _mm_add_epi32(left, trunc_pair(_mm_mul_pd(p.gl, level)));
    right = _mm_add_epi32(right, trunc_pair(_mm_mul_pd(p.gr, level)));
}

// Some input was not zero: converted integers are +0.0 (all bits clear)
// only for zero.
inline bool any_input(__m128d inputs) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_castpd_si128(inputs), _mm_setzero_si128())) != 0xFFFF;
}

template <int P, bool kFilter, bool kStore>
bool mix_pairs(const Lane* lanes, int n, uint32_t count, StereoFrame* out) {
    PairState pairs[P];
    bool history = false;
    for (int q = 0; q < P; ++q)
        history = load_pair(pairs[q], lane_at(lanes, n, 2 * q), lane_at(lanes, n, 2 * q + 1)) || history;
    __m128d inputs = _mm_setzero_pd();
    for (uint32_t i = 0; i < count; ++i) {
        __m128i left = _mm_setzero_si128();
        __m128i right = _mm_setzero_si128();
        for (int q = 0; q < P; ++q) step_pair<kFilter>(pairs[q], i, left, right, inputs);
        // Both lanes' totals: the first two 32-bit elements added.
        const int32_t l = _mm_cvtsi128_si32(_mm_add_epi32(left, _mm_shuffle_epi32(left, 1)));
        const int32_t r = _mm_cvtsi128_si32(_mm_add_epi32(right, _mm_shuffle_epi32(right, 1)));
        if constexpr (kStore) {
            out[i].left = wrap_i16(l);
            out[i].right = wrap_i16(r);
        } else {
            out[i].left = add_i16(out[i].left, l);
            out[i].right = add_i16(out[i].right, r);
        }
    }
    for (int q = 0; q < P; ++q) store_pair(pairs[q], lane_at(lanes, n, 2 * q), lane_at(lanes, n, 2 * q + 1));
    return count != 0 && (history || any_input(inputs));
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(MELKORA_NO_WIDE_MIX)
// Four lanes to a vector where the processor has them: the same operations
// as the pairs, lane by lane, so the same bytes, with twice the lanes per
// instruction; two vectors hold a group of up to eight channels.
#define MELKORA_WIDE_MIX 1
#define WIDE __attribute__((target("avx2,fma")))

struct QuadState {
    __m256d b0, b1, b2, a0, a1, a2, gl, gr, volume, expression;
    __m256d x1, x2, y1, y2, fs;
    const int16_t* sums[4];
};

WIDE inline __m128i trunc_quad(__m256d v) {
    const __m128i t = _mm256_cvttpd_epi32(v);
    const __m128i odd = _mm_cmpeq_epi32(t, _mm_set1_epi32(INT32_MIN));
    if (_mm_movemask_epi8(odd) == 0) return t;
    alignas(32) double d[4];
    _mm256_store_pd(d, v);
    return _mm_setr_epi32(trunc_i32(d[0]), trunc_i32(d[1]), trunc_i32(d[2]), trunc_i32(d[3]));
}

// quotient_by_127 (channel/exact_div.h) four elements at a time, so the
// level's two divisions leave the divider to the filter's recursion.
WIDE inline __m256d div127(__m256d a) {
    const __m256d k127 = _mm256_set1_pd(127);
    const __m256d reciprocal = _mm256_set1_pd(1.0 / 127);
    const __m256d q = _mm256_mul_pd(a, reciprocal);
    return _mm256_fmadd_pd(_mm256_fnmadd_pd(q, k127, a), reciprocal, q);
}

// Loads lanes 0..3 of `lanes` (n of them real); returns whether any starts
// with history.
WIDE bool load_quad(QuadState& q, const Lane* lanes, int n) {
    double v[4][kLaneFields];
    bool history = false;
    for (int k = 0; k < 4; ++k) {
        const Lane* lane = lane_at(lanes, n, k);
        lane_fields(lane, v[k]);
        q.sums[k] = lane != nullptr ? lane->sums : kZeroSums;
        history = history || history_busy(lane);
    }
    __m256d* to[kLaneFields] = {&q.b0, &q.b1, &q.b2, &q.a0, &q.a1, &q.a2, &q.gl, &q.gr, &q.volume, &q.expression,
                                &q.x1, &q.x2, &q.y1, &q.y2, &q.fs};
    for (int f = 0; f < kLaneFields; ++f) *to[f] = _mm256_setr_pd(v[0][f], v[1][f], v[2][f], v[3][f]);
    return history;
}

WIDE void store_quad(const QuadState& q, const Lane* lanes, int n) {
    alignas(32) double x1[4], x2[4], y1[4], y2[4], fs[4];
    _mm256_store_pd(x1, q.x1);
    _mm256_store_pd(x2, q.x2);
    _mm256_store_pd(y1, q.y1);
    _mm256_store_pd(y2, q.y2);
    _mm256_store_pd(fs, q.fs);
    for (int k = 0; k < 4; ++k) store_lane(lane_at(lanes, n, k), x1[k], x2[k], y1[k], y2[k], fs[k]);
}

// One frame of a quad's filter (or, without it, its input as it is): the
// new frame_sum of each lane, left in q.fs, and the inputs' bits ORed into
// `inputs`.
template <bool kFilter>
WIDE inline void filter_quad(QuadState& q, uint32_t i, __m256d& inputs) {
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
            q.y1 = _mm256_cvtepi32_pd(wrap_pair(trunc_quad(y)));
        q.fs = q.y1;
    } else {
        q.fs = x0;
    }
}

WIDE inline int32_t add_lanes(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    return _mm_cvtsi128_si32(_mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1)));
}

// Frames go in chunks through two loops: the filters' recursion alone, which
// is a chain of dependent operations per quad and leaves the processor room
// to run the quads' chains side by side, then the levels and pans of the
// chunk, which depend on nothing before them and go four frames to a vector.
constexpr uint32_t kQuadChunk = 256;

// One lane's level and pan factors, each in every element.
struct LaneGains {
    __m256d volume, expression, left, right;
};

WIDE inline LaneGains lane_gains(const Lane& lane) {
    return LaneGains{_mm256_set1_pd(lane.state->volume), _mm256_set1_pd(lane.state->expression),
                     _mm256_set1_pd(lane.gains.left), _mm256_set1_pd(lane.gains.right)};
}

// Four rows of four lanes, `stride` doubles apart, transposed: lane k's four
// values in lane[k].
WIDE inline void transpose_quad(const double* row, int stride, __m256d* lane) {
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
// product of a pan gain (at most 1) and a level (below 65800) is well inside
// the 32-bit range, so the processor's conversion truncates it as trunc_i32
// does.
WIDE inline void lane_contributions(const LaneGains& g, __m256d fs, __m128i& left, __m128i& right) {
    const __m256d level = div127(_mm256_mul_pd(div127(_mm256_mul_pd(g.volume, fs)), g.expression));
    left = _mm256_cvttpd_epi32(_mm256_mul_pd(g.left, level));
    right = _mm256_cvttpd_epi32(_mm256_mul_pd(g.right, level));
}

// The lanes' contributions for four frames: `fs` holds the frames' sums as
// the filter left them, four lanes to a row, `quads` rows apart. Adds each
// frame's left and right totals (32-bit wrapping, so in any order) into the
// elements of `left` and `right`.
WIDE inline void level_frames(const LaneGains* gains, int n, const double* fs, int quads, __m128i& left,
                              __m128i& right) {
    for (int q = 0; 4 * q < n; ++q) {
        __m256d lane[4];
        transpose_quad(fs + 4 * q, 4 * quads, lane);
        const int lanes = std::min(4, n - 4 * q);
        for (int k = 0; k < lanes; ++k) {
            __m128i l, r;
            lane_contributions(gains[4 * q + k], lane[k], l, r);
            left = _mm_add_epi32(left, l);
            right = _mm_add_epi32(right, r);
        }
    }
}

// Four frames' totals into the output: kept in 16 bits, stored or added.
template <bool kStore>
WIDE inline void put_frames(__m128i left, __m128i right, StereoFrame* out, uint32_t frames) {
    const __m128i lo = _mm_unpacklo_epi32(left, right);
    const __m128i hi = _mm_unpackhi_epi32(left, right);
    // Sign-extended low halves pack without saturating: wrap_i16 of each.
    const __m128i sums = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16),
                                         _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
    if (frames == 4) {
        __m128i* to = reinterpret_cast<__m128i*>(out);
        if constexpr (kStore)
            _mm_storeu_si128(to, sums);
        else
            _mm_storeu_si128(to, _mm_add_epi16(_mm_loadu_si128(to), sums));
        return;
    }
    alignas(16) StereoFrame part[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(part), sums);
    for (uint32_t i = 0; i < frames; ++i) {
        if constexpr (kStore) {
            out[i] = part[i];
        } else {
            out[i].left = add_i16(out[i].left, part[i].left);
            out[i].right = add_i16(out[i].right, part[i].right);
        }
    }
}

template <int Q, bool kFilter, bool kStore>
WIDE bool mix_quads(const Lane* lanes, int n, uint32_t count, StereoFrame* out) {
    QuadState quads[Q];
    bool history = false;
    for (int q = 0; q < Q; ++q) history = load_quad(quads[q], lanes + 4 * q, n - 4 * q) || history;
    LaneGains gains[4 * Q];
    for (int k = 0; k < n; ++k) gains[k] = lane_gains(lanes[k]);
    __m256d inputs = _mm256_setzero_pd();
    // The chunk's sums, frame by frame, a quad's four lanes to a row; three
    // rows of zeros after the last frame let the tail go as four frames.
    alignas(32) double sums[kQuadChunk + 3][Q][4];
    for (uint32_t first = 0; first < count; first += kQuadChunk) {
        const uint32_t m = std::min(kQuadChunk, count - first);
        for (uint32_t i = 0; i < m; ++i) {
#pragma GCC unroll 2
            for (int q = 0; q < Q; ++q) {
                filter_quad<kFilter>(quads[q], first + i, inputs);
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
    for (int q = 0; q < Q; ++q) store_quad(quads[q], lanes + 4 * q, n - 4 * q);
    const __m128d folded = _mm_or_pd(_mm256_castpd256_pd128(inputs), _mm256_extractf128_pd(inputs, 1));
    return count != 0 && (history || any_input(folded));
}
// filter_quad and then the quad's contributions, in one frame: for up to
// four channels, whose one chain bounds the loop anyway, the levels' work
// fits in beside it.
template <bool kFilter>
WIDE inline void step_quad(QuadState& q, uint32_t i, __m128i& left, __m128i& right, __m256d& inputs) {
    filter_quad<kFilter>(q, i, inputs);
    const __m256d k127 = _mm256_set1_pd(127);
    const __m256d level =
        _mm256_div_pd(_mm256_mul_pd(_mm256_div_pd(_mm256_mul_pd(q.volume, q.fs), k127), q.expression), k127);
    left = _mm_add_epi32(left, trunc_quad(_mm256_mul_pd(q.gl, level)));
    right = _mm_add_epi32(right, trunc_quad(_mm256_mul_pd(q.gr, level)));
}

template <int Q, bool kFilter, bool kStore>
WIDE bool mix_quads_together(const Lane* lanes, int n, uint32_t count, StereoFrame* out) {
    QuadState quads[Q];
    bool history = false;
    for (int q = 0; q < Q; ++q) history = load_quad(quads[q], lanes + 4 * q, n - 4 * q) || history;
    __m256d inputs = _mm256_setzero_pd();
    for (uint32_t i = 0; i < count; ++i) {
        __m128i left = _mm_setzero_si128();
        __m128i right = _mm_setzero_si128();
        for (int q = 0; q < Q; ++q) step_quad<kFilter>(quads[q], i, left, right, inputs);
        const int32_t l = add_lanes(left);
        const int32_t r = add_lanes(right);
        if constexpr (kStore) {
            out[i].left = wrap_i16(l);
            out[i].right = wrap_i16(r);
        } else {
            out[i].left = add_i16(out[i].left, l);
            out[i].right = add_i16(out[i].right, r);
        }
    }
    for (int q = 0; q < Q; ++q) store_quad(quads[q], lanes + 4 * q, n - 4 * q);
    const __m128d folded = _mm_or_pd(_mm256_castpd256_pd128(inputs), _mm256_extractf128_pd(inputs, 1));
    return count != 0 && (history || any_input(folded));
}

// ---- Long runs split in time ------------------------------------------------
//
// However many channels step side by side, each frame of a channel's filter
// waits for the one before, so a run of a few channels takes as long as its
// chain. A long run is therefore cut into segments that run at the same
// time, each in lanes of its own: the first from the channels' true history,
// every later one from a guess (the inputs before it, as if the filter had
// followed them), begun kSplitWarmUp frames before its segment. The filter
// forgets where it started, and a guessed lane soon computes exactly the
// values the true history would have given; from the first frame where both
// histories are equal, everything after is equal too, since a frame depends
// only on the history and the input. Each guess is checked where the segment
// before it ends: a lane whose history differs there is computed again one
// frame at a time from the true history, until it meets the guessed values
// or its segment ends. So the outcome never depends on the guess, only the
// time does.

constexpr uint32_t kSplitWarmUp = 128;    // a multiple of 8
constexpr uint32_t kSplitLeast = 1024;    // shorter runs are not split
constexpr uint32_t kSplitMost = 2048;     // frames split at a time
constexpr int kSplitLanes = 24;

// Segments per run for n channels with four lanes to a vector (1: not
// split). More lanes than about a dozen outrun what the processor issues
// per frame, and then splitting gains nothing.
constexpr int quad_segments(int n) { return n == 1 ? 4 : n <= 5 ? 3 : 1; }
// With eight lanes to a vector: up to three vectors' worth.
constexpr int octet_segments(int n) { return std::min(8, kSplitLanes / n); }
// A split run is three segments or more, so its lanes take at most this
// many steps.
constexpr uint32_t kSplitSteps = kSplitWarmUp + (kSplitMost - kSplitWarmUp) / 3;
static_assert(octet_segments(kMaxLanes) >= 3);

struct SplitLane {
    const Lane* lane;        // the channel
    uint32_t start;          // the first frame it computes
    uint32_t own;            // the first step whose frame it owns (0 or the warm-up)
    int16_t x1, x2, y1, y2;  // its history before `start`
};

// How a run is split: `length` frames to a segment after the first, whose
// own frames are the warm-up's and `length` more; `used` frames in all.
struct SplitPlan {
    int segments;
    uint32_t length;
    uint32_t steps;
    uint32_t used;
    int lanes;
};

// Lane j * n + c: channel c in segment j. Returns whether a channel starts
// with history.
bool plan_split(const Lane* lanes, int n, int segments, uint32_t count, uint32_t align, SplitPlan& plan,
                SplitLane* split) {
    plan.segments = segments;
    plan.length = (count - kSplitWarmUp) / static_cast<uint32_t>(segments) / align * align;
    plan.steps = kSplitWarmUp + plan.length;
    plan.used = kSplitWarmUp + static_cast<uint32_t>(segments) * plan.length;
    plan.lanes = segments * n;
    bool history = false;
    for (int j = 0; j < segments; ++j) {
        for (int c = 0; c < n; ++c) {
            const ChannelState& s = *lanes[c].state;
            if (j == 0) {
                split[c] = SplitLane{&lanes[c], 0, 0, s.filter_x1, s.filter_x2, s.filter_y1, s.filter_y2};
                history = history || !filter_at_rest(s);
            } else {
                const uint32_t start = static_cast<uint32_t>(j) * plan.length;
                const int16_t x1 = lanes[c].sums[start - 1];
                const int16_t x2 = lanes[c].sums[start - 2];
                split[j * n + c] = SplitLane{&lanes[c], start, kSplitWarmUp, x1, x2, x1, x2};
            }
        }
    }
    return history;
}

// A lane's fields as lane_fields gives them, with the split lane's history.
void split_lane_fields(const SplitLane* l, double* v) {
    lane_fields(l != nullptr ? l->lane : nullptr, v);
    if (l == nullptr) return;
    v[kFirstHistory] = l->x1;
    v[kFirstHistory + 1] = l->x2;
    v[kFirstHistory + 2] = l->y1;
    v[kFirstHistory + 3] = l->y2;
}

// Checks each guess where its segment begins and computes a lane again where
// it was wrong (see above), then leaves each channel's state after the last
// frame. value(l, frame) is lane l's computed sum at that frame.
template <class Value>
void settle_split(const Lane* lanes, int n, const SplitPlan& plan, Value value) {
    for (int j = 1; j < plan.segments; ++j) {
        for (int c = 0; c < n; ++c) {
            const int before = (j - 1) * n + c;
            const int l = j * n + c;
            const uint32_t begin = kSplitWarmUp + static_cast<uint32_t>(j) * plan.length;
            double y2 = value(before, begin - 2);
            double y1 = value(before, begin - 1);
            double guessed = value(l, begin - 1);
            if (y1 == guessed && y2 == value(l, begin - 2)) continue;
            const ChannelState& s = *lanes[c].state;
            const int16_t* x = lanes[c].sums;
            for (uint32_t f = begin; f < begin + plan.length; ++f) {
                const double v = wrap_i16(trunc_i32(filter_output(s, x[f], x[f - 1], x[f - 2], y1, y2)));
                double& slot = value(l, f);
                if (slot == v && guessed == y1) break;   // the histories meet
                guessed = slot;
                slot = v;
                y2 = y1;
                y1 = v;
            }
        }
    }
    for (int c = 0; c < n; ++c) {
        const int l = (plan.segments - 1) * n + c;
        ChannelState& s = *lanes[c].state;
        s.filter_x1 = lanes[c].sums[plan.used - 1];
        s.filter_x2 = lanes[c].sums[plan.used - 2];
        s.filter_y1 = static_cast<int16_t>(value(l, plan.used - 1));
        s.filter_y2 = static_cast<int16_t>(value(l, plan.used - 2));
        s.frame_sum = s.filter_y1;
    }
}

// The frames' totals into the output, four at a time.
template <bool kStore>
WIDE void put_totals(const int32_t* left, const int32_t* right, uint32_t used, StereoFrame* out) {
    for (uint32_t f = 0; f < used; f += 4)
        put_frames<kStore>(_mm_load_si128(reinterpret_cast<const __m128i*>(left + f)),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(right + f)), out + f, 4);
}

WIDE void load_split_quad(QuadState& q, const SplitLane* lanes, int n) {
    double v[4][kLaneFields];
    for (int k = 0; k < 4; ++k) {
        const SplitLane* l = k < n ? &lanes[k] : nullptr;
        split_lane_fields(l, v[k]);
        q.sums[k] = l != nullptr ? l->lane->sums + l->start : kZeroSums;
    }
    __m256d* to[kLaneFields] = {&q.b0, &q.b1, &q.b2, &q.a0, &q.a1, &q.a2, &q.gl, &q.gr, &q.volume, &q.expression,
                                &q.x1, &q.x2, &q.y1, &q.y2, &q.fs};
    for (int f = 0; f < kLaneFields; ++f) *to[f] = _mm256_setr_pd(v[0][f], v[1][f], v[2][f], v[3][f]);
}

// Splits the first frames of a run of at least kSplitLeast frames (n <= 8
// channels, filtered) and mixes them; returns how many frames it mixed (all
// but fewer than 4 * segments) and in `sounded` whether any channel sounded.
// The channels' state is left after those frames.
template <int Q, bool kStore>
WIDE uint32_t mix_split(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool& sounded) {
    SplitPlan plan;
    SplitLane split[kSplitLanes];
    const bool history = plan_split(lanes, n, quad_segments(n), count, 4, plan, split);
    QuadState quads[Q];
    for (int q = 0; q < Q; ++q) load_split_quad(quads[q], split + 4 * q, plan.lanes - 4 * q);

    // The filters, every lane `steps` frames from its start.
    alignas(32) double values[kSplitSteps][Q][4];
    __m256d inputs = _mm256_setzero_pd();
    for (uint32_t t = 0; t < plan.steps; ++t) {
#pragma GCC unroll 4
        for (int q = 0; q < Q; ++q) {
            filter_quad<true>(quads[q], t, inputs);
            _mm256_store_pd(values[t][q], quads[q].fs);
        }
    }
    settle_split(lanes, n, plan, [&](int l, uint32_t frame) -> double& {
        return values[frame - split[l].start][l / 4][l % 4];
    });

    // Levels and pans, four steps of a quad at a time, into the frames'
    // totals.
    LaneGains gains[kSplitLanes];
    for (int l = 0; l < plan.lanes; ++l) gains[l] = lane_gains(*split[l].lane);
    alignas(16) int32_t left[kSplitMost];
    alignas(16) int32_t right[kSplitMost];
    std::fill(left, left + plan.used, 0);
    std::fill(right, right + plan.used, 0);
    for (int q = 0; q < Q; ++q) {
        const int in_quad = std::min(4, plan.lanes - 4 * q);
        for (uint32_t t = 0; t < plan.steps; t += 4) {
            __m256d lane[4];
            transpose_quad(values[t][q], 4 * Q, lane);
            for (int k = 0; k < in_quad; ++k) {
                const int l = 4 * q + k;
                if (t < split[l].own) continue;
                __m128i l_add, r_add;
                lane_contributions(gains[l], lane[k], l_add, r_add);
                __m128i* to_left = reinterpret_cast<__m128i*>(left + split[l].start + t);
                __m128i* to_right = reinterpret_cast<__m128i*>(right + split[l].start + t);
                _mm_store_si128(to_left, _mm_add_epi32(_mm_load_si128(to_left), l_add));
                _mm_store_si128(to_right, _mm_add_epi32(_mm_load_si128(to_right), r_add));
            }
        }
    }
    put_totals<kStore>(left, right, plan.used, out);
    const __m128d folded = _mm_or_pd(_mm256_castpd256_pd128(inputs), _mm256_extractf128_pd(inputs, 1));
    sounded = history || any_input(folded);
    return plan.used;
}

template <bool kStore>
WIDE uint32_t mix_split(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool& sounded) {
    switch ((quad_segments(n) * n + 3) / 4) {
    case 1: return mix_split<1, kStore>(lanes, n, count, out, sounded);
    case 2: return mix_split<2, kStore>(lanes, n, count, out, sounded);
    case 3: return mix_split<3, kStore>(lanes, n, count, out, sounded);
    default: return mix_split<4, kStore>(lanes, n, count, out, sounded);
    }
}

#if !defined(MELKORA_NO_OCTET_MIX)
// Eight lanes to a vector where the processor has them: the split runs'
// filters and levels with the operations of the quads, element by element,
// so the same values, for twice the lanes per instruction.
#define MELKORA_OCTET_MIX 1
#define OCTET __attribute__((target("avx2,fma,avx512f")))
// The compiler's own 512-bit intrinsics start from deliberately undefined
// vectors, which its uninitialised-use warning takes for a fault.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

struct OctetState {
    __m512d b0, b1, b2, a0, a1, a2, gl, gr, volume, expression;
    __m512d x1, x2, y1, y2, fs;
    const int16_t* sums[8];
};

OCTET void load_split_octet(OctetState& o, const SplitLane* lanes, int n) {
    double v[8][kLaneFields];
    for (int k = 0; k < 8; ++k) {
        const SplitLane* l = k < n ? &lanes[k] : nullptr;
        split_lane_fields(l, v[k]);
        o.sums[k] = l != nullptr ? l->lane->sums + l->start : kZeroSums;
    }
    __m512d* to[kLaneFields] = {&o.b0, &o.b1, &o.b2, &o.a0, &o.a1, &o.a2, &o.gl, &o.gr, &o.volume, &o.expression,
                                &o.x1, &o.x2, &o.y1, &o.y2, &o.fs};
    for (int f = 0; f < kLaneFields; ++f)
        *to[f] = _mm512_setr_pd(v[0][f], v[1][f], v[2][f], v[3][f], v[4][f], v[5][f], v[6][f], v[7][f]);
}

OCTET inline __m256i trunc_octet(__m512d v) {
    const __m256i t = _mm512_cvttpd_epi32(v);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(t, _mm256_set1_epi32(INT32_MIN))) == 0) return t;
    alignas(64) double d[8];
    _mm512_store_pd(d, v);
    return _mm256_setr_epi32(trunc_i32(d[0]), trunc_i32(d[1]), trunc_i32(d[2]), trunc_i32(d[3]), trunc_i32(d[4]),
                             trunc_i32(d[5]), trunc_i32(d[6]), trunc_i32(d[7]));
}

OCTET inline __m512d div127_octet(__m512d a) {
    const __m512d k127 = _mm512_set1_pd(127);
    const __m512d reciprocal = _mm512_set1_pd(1.0 / 127);
    const __m512d q = _mm512_mul_pd(a, reciprocal);
    return _mm512_fmadd_pd(_mm512_fnmadd_pd(q, k127, a), reciprocal, q);
}

// filter_quad for eight lanes; the inputs' bits ORed into `inputs`.
OCTET inline void filter_octet(OctetState& o, uint32_t i, __m512i& inputs) {
    const __m512d x0 = _mm512_cvtepi32_pd(_mm256_cvtepi16_epi32(
        _mm_setr_epi16(o.sums[0][i], o.sums[1][i], o.sums[2][i], o.sums[3][i], o.sums[4][i], o.sums[5][i],
                       o.sums[6][i], o.sums[7][i])));
    inputs = _mm512_or_si512(inputs, _mm512_castpd_si512(x0));
    __m512d y = _mm512_add_pd(_mm512_mul_pd(o.b1, o.x1), _mm512_mul_pd(o.b0, x0));
    y = _mm512_add_pd(y, _mm512_mul_pd(o.b2, o.x2));
    y = _mm512_sub_pd(y, _mm512_mul_pd(o.a1, o.y1));
    y = _mm512_sub_pd(y, _mm512_mul_pd(o.a2, o.y2));
    y = _mm512_div_pd(y, o.a0);
    o.x2 = o.x1;
    o.x1 = x0;
    o.y2 = o.y1;
    if (_mm512_cmp_pd_mask(_mm512_abs_pd(y), _mm512_set1_pd(32768), _CMP_NLT_UQ) == 0) {
        o.y1 = _mm512_roundscale_pd(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    } else {
        const __m256i t = trunc_octet(y);
        o.y1 = _mm512_cvtepi32_pd(_mm256_srai_epi32(_mm256_slli_epi32(t, 16), 16));
    }
    o.fs = o.y1;
}

// LaneGains with eight elements.
struct OctetGains {
    __m512d volume, expression, left, right;
};

OCTET inline OctetGains octet_gains(const Lane& lane) {
    return OctetGains{_mm512_set1_pd(lane.state->volume), _mm512_set1_pd(lane.state->expression),
                      _mm512_set1_pd(lane.gains.left), _mm512_set1_pd(lane.gains.right)};
}

// transpose_quad for eight rows of eight lanes.
OCTET inline void transpose_octet(const double* row, int stride, __m512d* lane) {
    __m512d r[8];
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

// lane_contributions for eight frames.
OCTET inline void octet_contributions(const OctetGains& g, __m512d fs, __m256i& left, __m256i& right) {
    const __m512d level = div127_octet(_mm512_mul_pd(div127_octet(_mm512_mul_pd(g.volume, fs)), g.expression));
    left = _mm512_cvttpd_epi32(_mm512_mul_pd(g.left, level));
    right = _mm512_cvttpd_epi32(_mm512_mul_pd(g.right, level));
}

// mix_split with eight lanes to a vector, segments as octet_segments says.
template <int O, bool kStore>
OCTET uint32_t mix_split_octets(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool& sounded) {
    SplitPlan plan;
    SplitLane split[kSplitLanes];
    const bool history = plan_split(lanes, n, octet_segments(n), count, 8, plan, split);
    OctetState octets[O];
    for (int o = 0; o < O; ++o) load_split_octet(octets[o], split + 8 * o, plan.lanes - 8 * o);

    alignas(64) double values[kSplitSteps][O][8];
    __m512i inputs = _mm512_setzero_si512();
    for (uint32_t t = 0; t < plan.steps; ++t) {
#pragma GCC unroll 3
        for (int o = 0; o < O; ++o) {
            filter_octet(octets[o], t, inputs);
            _mm512_store_pd(values[t][o], octets[o].fs);
        }
    }
    settle_split(lanes, n, plan, [&](int l, uint32_t frame) -> double& {
        return values[frame - split[l].start][l / 8][l % 8];
    });

    OctetGains gains[kSplitLanes];
    for (int l = 0; l < plan.lanes; ++l) gains[l] = octet_gains(*split[l].lane);
    alignas(32) int32_t left[kSplitMost];
    alignas(32) int32_t right[kSplitMost];
    std::fill(left, left + plan.used, 0);
    std::fill(right, right + plan.used, 0);
    for (int o = 0; o < O; ++o) {
        const int in_octet = std::min(8, plan.lanes - 8 * o);
        for (uint32_t t = 0; t < plan.steps; t += 8) {
            __m512d lane[8];
            transpose_octet(values[t][o], 8 * O, lane);
            for (int k = 0; k < in_octet; ++k) {
                const int l = 8 * o + k;
                if (t < split[l].own) continue;
                __m256i l_add, r_add;
                octet_contributions(gains[l], lane[k], l_add, r_add);
                __m256i* to_left = reinterpret_cast<__m256i*>(left + split[l].start + t);
                __m256i* to_right = reinterpret_cast<__m256i*>(right + split[l].start + t);
                _mm256_store_si256(to_left, _mm256_add_epi32(_mm256_load_si256(to_left), l_add));
                _mm256_store_si256(to_right, _mm256_add_epi32(_mm256_load_si256(to_right), r_add));
            }
        }
    }
    put_totals<kStore>(left, right, plan.used, out);
    sounded = history || _mm512_test_epi64_mask(inputs, inputs) != 0;
    return plan.used;
}

template <bool kStore>
OCTET uint32_t mix_split_octets(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool& sounded) {
    switch ((octet_segments(n) * n + 7) / 8) {
    case 1: return mix_split_octets<1, kStore>(lanes, n, count, out, sounded);
    case 2: return mix_split_octets<2, kStore>(lanes, n, count, out, sounded);
    default: return mix_split_octets<3, kStore>(lanes, n, count, out, sounded);
    }
}
#pragma GCC diagnostic pop
#undef OCTET

bool octet_vectors() { return __builtin_cpu_supports("avx512f"); }
#endif
#undef WIDE

bool wide_vectors() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#endif

template <bool kFilter, bool kStore>
bool mix_vectors(const Lane* lanes, int n, uint32_t count, StereoFrame* out) {
#if defined(MELKORA_WIDE_MIX)
    if (wide_vectors()) {
        bool sounded = false;
        Lane moved[kMaxLanes];
        if constexpr (kFilter) {
            // Long runs split in time, up to kSplitMost frames at a time; the
            // rest as one.
#if defined(MELKORA_OCTET_MIX)
            const bool octets = octet_vectors();
#else
            const bool octets = false;
#endif
            while (count >= kSplitLeast && (octets || quad_segments(n) > 1)) {
                bool part = false;
                const uint32_t piece = std::min(count, kSplitMost);
#if defined(MELKORA_OCTET_MIX)
                const uint32_t used = octets ? mix_split_octets<kStore>(lanes, n, piece, out, part)
                                             : mix_split<kStore>(lanes, n, piece, out, part);
#else
                const uint32_t used = mix_split<kStore>(lanes, n, piece, out, part);
#endif
                sounded = sounded || part;
                count -= used;
                out += used;
                for (int k = 0; k < n; ++k) moved[k] = Lane{lanes[k].state, lanes[k].sums + used, lanes[k].gains};
                lanes = moved;
            }
        }
        const bool rest = n <= 4 ? mix_quads_together<1, kFilter, kStore>(lanes, n, count, out)
                                 : mix_quads<2, kFilter, kStore>(lanes, n, count, out);
        return sounded || rest;
    }
#endif
    switch (n) {
    case 1: return mix_lanes<1, kFilter, kStore>(lanes, count, out);
    case 2: return mix_pairs<1, kFilter, kStore>(lanes, n, count, out);
    case 3:
    case 4: return mix_pairs<2, kFilter, kStore>(lanes, n, count, out);
    case 5:
    case 6: return mix_pairs<3, kFilter, kStore>(lanes, n, count, out);
    default: return mix_pairs<4, kFilter, kStore>(lanes, n, count, out);
    }
}

// The vectors' padding lanes read kZeroSums, one block long, so longer runs
// go a block at a time; the lanes' state carries over through the channels.
template <bool kFilter, bool kStore>
bool mix_group(const Lane* lanes, int n, uint32_t count, StereoFrame* out) {
    if (count <= kBlockFrames) return mix_vectors<kFilter, kStore>(lanes, n, count, out);
    bool sounded = false;
    for (uint32_t done = 0; done < count; done += kBlockFrames) {
        Lane part[kMaxLanes];
        for (int k = 0; k < n; ++k) part[k] = Lane{lanes[k].state, lanes[k].sums + done, lanes[k].gains};
        sounded = mix_vectors<kFilter, kStore>(part, n, std::min(kBlockFrames, count - done), out + done) || sounded;
    }
    return sounded;
}
#else
template <bool kFilter, bool kStore>
bool mix_group(const Lane* lanes, int n, uint32_t count, StereoFrame* out) {
    switch (n) {
    case 1: return mix_lanes<1, kFilter, kStore>(lanes, count, out);
    case 2: return mix_lanes<2, kFilter, kStore>(lanes, count, out);
    case 3: return mix_lanes<3, kFilter, kStore>(lanes, count, out);
    default: return mix_lanes<4, kFilter, kStore>(lanes, count, out);
    }
}
#endif

bool mix_group(const Lane* lanes, int n, bool filter, bool store, uint32_t count, StereoFrame* out) {
    if (filter) return store ? mix_group<true, true>(lanes, n, count, out) : mix_group<true, false>(lanes, n, count, out);
    return store ? mix_group<false, true>(lanes, n, count, out) : mix_group<false, false>(lanes, n, count, out);
}

// True when the block changes nothing but frame_sum: the history is zero
// and so is every sum.
bool quiet_block(const ChannelState& s, const int16_t* sums, uint32_t count) {
    if (!filter_at_rest(s)) return false;
    int16_t any = 0;
    // The OR of the sums is zero only if each one is, so a single test after the loop settles the
    // block.
    for (uint32_t i = 0; i < count; ++i) any = static_cast<int16_t>(any | sums[i]);
    return any == 0;
}

// The items of mix_channel_blocks' block, for run_channel_groups.
struct LaneGroups {
    const Lane* lanes;
    bool filter;
    uint32_t count;
};

bool mix_lane_group(void* context, int first, int end, StereoFrame* into, MixInto mode) {
    const LaneGroups& g = *static_cast<const LaneGroups*>(context);
    return mix_group(g.lanes + first, end - first, g.filter, mode == MixInto::kOverwrite, g.count, into);
}

// Shared by the tasks of one pool_run. Each group writes only its own scratch buffer and its own
// element of sounded, so the tasks need no lock among themselves.
struct GroupRun {
    ChannelGroupTask task;
    void* context;
    MixScratch* scratch;
    int first[kChannels + 1];   // group g is items first[g]..first[g+1]-1
    bool sounded[kChannels];
};

void run_group(void* context, uint32_t g, uint32_t) {
    GroupRun& r = *static_cast<GroupRun*>(context);
    r.sounded[g] = r.task(r.context, r.first[g], r.first[g + 1], r.scratch->frames[g], MixInto::kOverwrite);
}

}  // namespace

int mix_group_width(int left) {
#if defined(MELKORA_WIDE_MIX)
    if (wide_vectors()) return left <= 8 ? left : left < 12 ? (left + 1) / 2 : 8;
#endif
#if defined(__SSE2__)
    return left == 5 ? 3 : left < 4 ? left : 4;
#else
    return left == 3 ? 3 : left < 2 ? left : 2;
#endif
}

// With no blocks it returns false and leaves out untouched, even with kOverwrite. Blocks past
// kMaxLanes are not mixed, and sums must not be null here.
bool mix_channel_group(ChannelTable& table, const ChannelBlock* blocks, int n, uint32_t count, StereoFrame* out,
                       MixInto into) {
    Lane lanes[kMaxLanes];
    n = std::min(n, kMaxLanes);
    if (n <= 0) return false;
    for (int k = 0; k < n; ++k) lanes[k] = Lane{&table.channels[blocks[k].channel], blocks[k].sums, blocks[k].gains};
    return mix_group(lanes, n, table.filter_enabled != 0, into == MixInto::kOverwrite, count, out);
}

void add_frames(StereoFrame* out, const StereoFrame* from, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        out[i].left = add_i16(out[i].left, from[i].left);
        out[i].right = add_i16(out[i].right, from[i].right);
    }
}

void mix_channel_block(ChannelTable& table, int channel, const int16_t* sums, uint32_t count, StereoFrame* out,
                       const PanGains& gains) {
    const Lane lane{&table.channels[channel], sums, gains};
    mix_group(&lane, 1, table.filter_enabled != 0, false, count, out);
}

namespace {

// The groups of one thread, straight into the output: a batch of one task,
// so that the pool learns the work's time from it.
struct AloneRun {
    int count;
    StereoFrame* out;
    ChannelGroupTask task;
    void* context;
};

void run_groups_alone(void* context, uint32_t, uint32_t) {
    const AloneRun& r = *static_cast<const AloneRun*>(context);
    for (int first = 0, w; first < r.count; first += w) {
        w = mix_group_width(r.count - first);
        r.task(r.context, first, first + w, r.out, MixInto::kAdd);
    }
}

}  // namespace

void run_channel_groups(int count, uint32_t frames, StereoFrame* out, WorkerPool* pool, MixScratch* scratch,
                        ChannelGroupTask task, void* context, PoolSite site) {
    if (count <= 0) return;
    const PoolWork work{site, uint64_t{frames} * static_cast<uint32_t>(count)};
    const uint32_t threads = pool != nullptr && scratch != nullptr
                                 ? pool_threads_for(*pool, static_cast<uint32_t>(count), work)
                                 : 1;
    // Side by side: as many groups as threads, pairs at most.
    const int width = std::clamp(static_cast<int>((static_cast<uint32_t>(count) + threads - 1) / threads), 1, 2);
    if (threads <= 1 || count <= width) {
        AloneRun alone{count, out, task, context};
        if (pool != nullptr)
            pool_run(*pool, 1, run_groups_alone, &alone, work);
        else
            run_groups_alone(&alone, 0, 0);
        return;
    }
    GroupRun run;
    run.task = task;
    run.context = context;
    run.scratch = scratch;
    int groups = 0;
    for (int first = 0; first < count; first += width) run.first[groups++] = first;
    run.first[groups] = count;
    pool_run(*pool, static_cast<uint32_t>(groups), run_group, &run, work);
    for (int g = 0; g < groups; ++g)
        if (run.sounded[g]) add_frames(out, scratch->frames[g], frames);
}

void mix_channel_blocks(ChannelTable& table, const ChannelBlock* blocks, int n, uint32_t count, StereoFrame* out,
                        WorkerPool* pool, MixScratch* scratch, PoolSite site) {
    const bool filter = table.filter_enabled != 0;
    for (uint32_t done = 0; done < count; done += kBlockFrames) {
        const uint32_t m = std::min(kBlockFrames, count - done);
        Lane lanes[kChannels];
        int active = 0;
        for (int j = 0; j < n; ++j) {
            ChannelState& s = table.channels[blocks[j].channel];
            const int16_t* sums = blocks[j].sums != nullptr ? blocks[j].sums + done : kZeroSums;
            if (quiet_block(s, sums, m)) {
                s.frame_sum = 0;
                continue;
            }
            lanes[active++] = Lane{&s, sums, blocks[j].gains};
        }
        LaneGroups groups{lanes, filter, m};
        run_channel_groups(active, m, out + done, pool, scratch, mix_lane_group, &groups, site);
    }
}
