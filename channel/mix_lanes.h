// Private to the channel mix (channel/mix.h is its interface): the lanes that
// a block mix steps side by side, and the kernels of each vector width.
//
// The filter is a recursion through a division and two conversions, so one
// channel's frames form a long dependency chain. A kernel keeps a group of
// channels' state in lanes and steps them together frame by frame, so that
// the processor overlaps their chains. Each lane does, per frame, exactly the
// arithmetic of mix_channel_frame (channel/mix_frame.cpp).
//
// Every kernel mixes `count` frames (at most kBlockFrames) of its n lanes into
// out: kStore overwrites out[i] with the lanes' total, otherwise the total is
// added to it. It returns false when every lane was at rest on every frame
// (nothing was added; a stored block is all zero).
#pragma once
#include <cstdint>

#include "channel/mix.h"

// Which kernels this build has: two lanes to a vector wherever the processor
// has SSE2; four and eight where the compiler can target them, chosen at run
// time by what the processor has (the test builds leave out the wider ones,
// or all vectors, to test the narrower kernels on any machine).
#if defined(__SSE2__) && !defined(MELKORA_NO_VECTOR_MIX)
#define MELKORA_PAIR_MIX 1
#endif
#if defined(MELKORA_PAIR_MIX) && defined(__x86_64__) && defined(__GNUC__) && !defined(MELKORA_NO_WIDE_MIX)
#define MELKORA_WIDE_MIX 1
#if !defined(MELKORA_NO_OCTET_MIX)
#define MELKORA_OCTET_MIX 1
#endif
#endif

constexpr int kMaxLanes = kMixGroupChannels;

// The filter's output before truncation, for input x0 after the inputs x1,
// x2 and the outputs y1, y2 (16-bit values, exact as doubles).
inline double filter_output(const ChannelState& s, double x0, double x1, double x2, double y1, double y2) {
    return (s.filter_b1 * x1 + s.filter_b0 * x0 + s.filter_b2 * x2 - s.filter_a1 * y1 - s.filter_a2 * y2) /
           s.filter_a0;
}

struct Lane {
    ChannelState* state;
    const int16_t* sums;
    PanGains gains;
};

// A block of silence, for lanes without sums and for the vectors' padding.
extern const int16_t kZeroSums[kBlockFrames];

// A lane's fields in the order the vectors hold them; the history last.
constexpr int kLaneFields = 15;
constexpr int kFirstHistory = 10;   // x1, x2, y1, y2, frame_sum

// The fields of `lane`, or of a padding lane (null): at rest, a0 = 1, no gain.
inline void lane_fields(const Lane* lane, double* v) {
    if (lane == nullptr) {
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
inline bool history_busy(const Lane* lane) { return lane != nullptr && !filter_at_rest(*lane->state); }

// Leaves the lane's history and frame_sum; nothing for padding (null).
inline void store_lane(const Lane* lane, double x1, double x2, double y1, double y2, double fs) {
    if (lane == nullptr) return;
    ChannelState& s = *lane->state;
    s.filter_x1 = static_cast<int16_t>(x1);
    s.filter_x2 = static_cast<int16_t>(x2);
    s.filter_y1 = static_cast<int16_t>(y1);
    s.filter_y2 = static_cast<int16_t>(y2);
    s.frame_sum = static_cast<int16_t>(fs);
}

// Lane k of a group of n, or null for padding.
inline const Lane* lane_at(const Lane* lanes, int n, int k) { return k < n ? &lanes[k] : nullptr; }

// The kernels, each for groups of up to kMaxLanes lanes. Vector kernels run
// only where the processor has their instructions (mix_vectors_wide,
// mix_vectors_octet).
bool mix_scalar_lanes(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool filter, bool store);
#if defined(MELKORA_PAIR_MIX)
bool mix_pairs(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool filter, bool store);
#endif
#if defined(MELKORA_WIDE_MIX)
bool mix_vectors_wide();
bool mix_quads(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool filter, bool store);
// The first frames of a long filtered run, split in time (channel/mix_split.h);
// returns how many frames it mixed, and in `sounded` whether any lane sounded.
uint32_t mix_split_quads(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool store, bool& sounded);
#endif
#if defined(MELKORA_OCTET_MIX)
bool mix_vectors_octet();
uint32_t mix_split_octets(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool store, bool& sounded);
#endif

// Calls f.template operator()<kFilter, kStore>() for the run-time flags.
template <class F>
auto with_mix_mode(bool filter, bool store, F f) {
    if (filter) return store ? f.template operator()<true, true>() : f.template operator()<true, false>();
    return store ? f.template operator()<false, true>() : f.template operator()<false, false>();
}

// ---- One kernel over every vector width --------------------------------------
//
// A vector type V (VPair, VQuad, VOctet in their kernels' files) holds the
// arithmetic of its instruction set; the templates below are the kernels'
// steps, written once for every width. A function not built for an
// instruction set may neither inline its intrinsics nor pass its vectors by
// value, so these templates hold no vector value of their own and hand V's
// operations their vectors by reference; each width's file instantiates them
// inside a function built for its instructions and flattened, so that all of
// it is compiled there as one piece.
//
// For mix_lanes_together V provides: kWidth; Vec (kWidth doubles), Totals
// (32-bit totals), Inputs (the inputs' bits ORed together); load(Vec&,
// const double*), store(double*, const Vec&), clear(...), any(const
// Inputs&), total(const Totals&); step<kFilter>(LaneVectors&, frame, Totals&
// left, Totals& right, Inputs&): one frame of the filter and the lanes'
// contributions. mix_split (channel/mix_split.h) needs more.

// The lanes' fields, one vector each, and their sums.
template <class V>
struct LaneVectors {
    typename V::Vec b0, b1, b2, a0, a1, a2, gl, gr, volume, expression;
    typename V::Vec x1, x2, y1, y2, fs;
    const int16_t* sums[V::kWidth];
};

// One lane's level and pan factors, each in every element of a vector.
template <class V>
struct LaneGains {
    typename V::Vec volume, expression, left, right;
};

template <class V>
void lane_gains(LaneGains<V>& g, const Lane& lane) {
    V::broadcast(g.volume, lane.state->volume);
    V::broadcast(g.expression, lane.state->expression);
    V::broadcast(g.left, lane.gains.left);
    V::broadcast(g.right, lane.gains.right);
}

// Loads the fields of `v` (one row of kLaneFields per lane) and the lanes'
// sums into the vectors.
template <class V>
void load_lane_fields(LaneVectors<V>& s, const double (*v)[kLaneFields], const int16_t* const* sums) {
    constexpr int W = V::kWidth;
    alignas(64) double column[kLaneFields][W];
    for (int f = 0; f < kLaneFields; ++f)
        for (int k = 0; k < W; ++k) column[f][k] = v[k][f];
    V::load(s.b0, column[0]);
    V::load(s.b1, column[1]);
    V::load(s.b2, column[2]);
    V::load(s.a0, column[3]);
    V::load(s.a1, column[4]);
    V::load(s.a2, column[5]);
    V::load(s.gl, column[6]);
    V::load(s.gr, column[7]);
    V::load(s.volume, column[8]);
    V::load(s.expression, column[9]);
    V::load(s.x1, column[10]);
    V::load(s.x2, column[11]);
    V::load(s.y1, column[12]);
    V::load(s.y2, column[13]);
    V::load(s.fs, column[14]);
    for (int k = 0; k < W; ++k) s.sums[k] = sums[k];
}

// Loads lanes 0..W-1 of `lanes` (n of them real); returns whether any starts
// with history.
template <class V>
bool load_lanes(LaneVectors<V>& s, const Lane* lanes, int n) {
    constexpr int W = V::kWidth;
    double v[W][kLaneFields];
    const int16_t* sums[W];
    bool history = false;
    for (int k = 0; k < W; ++k) {
        const Lane* lane = lane_at(lanes, n, k);
        lane_fields(lane, v[k]);
        sums[k] = lane != nullptr ? lane->sums : kZeroSums;
        history = history || history_busy(lane);
    }
    load_lane_fields<V>(s, v, sums);
    return history;
}

// Leaves each real lane's history after the vectors' last frame.
template <class V>
void store_lanes(const LaneVectors<V>& s, const Lane* lanes, int n) {
    constexpr int W = V::kWidth;
    alignas(64) double x1[W], x2[W], y1[W], y2[W], fs[W];
    V::store(x1, s.x1);
    V::store(x2, s.x2);
    V::store(y1, s.y1);
    V::store(y2, s.y2);
    V::store(fs, s.fs);
    for (int k = 0; k < W; ++k) store_lane(lane_at(lanes, n, k), x1[k], x2[k], y1[k], y2[k], fs[k]);
}

// Every lane is computed on every frame: one at rest (silent input, zero
// history) comes out as zero state and zero contribution, as if it had been
// skipped, even with the NaN coefficients of resonance 0 (NaN converts to a
// value whose low 16 bits are zero, as trunc_i64's INT64_MIN does). A padding
// lane is a channel at rest with zero gains. A lane leaves rest only through a
// non-zero input or a history it started with, so whether any lane sounded is
// known from the history at the start and the inputs, without testing the
// history on every frame.
//
// G vectors of lanes stepped frame by frame, filter and contributions
// together: for a few channels, whose chains bound the loop anyway, the
// levels' work fits in beside them.
template <class V, int G, bool kFilter, bool kStore>
bool mix_lanes_together(const Lane* lanes, int n, uint32_t count, StereoFrame* out) {
    constexpr int W = V::kWidth;
    LaneVectors<V> groups[G];
    bool history = false;
    for (int g = 0; g < G; ++g) history = load_lanes<V>(groups[g], lanes + W * g, n - W * g) || history;
    typename V::Inputs inputs;
    V::clear(inputs);
    for (uint32_t i = 0; i < count; ++i) {
        typename V::Totals left, right;
        V::clear(left);
        V::clear(right);
        for (int g = 0; g < G; ++g) V::template step<kFilter>(groups[g], i, left, right, inputs);
        const int32_t l = V::total(left);
        const int32_t r = V::total(right);
        if constexpr (kStore) {
            out[i].left = wrap_i16(l);
            out[i].right = wrap_i16(r);
        } else {
            out[i].left = add_i16(out[i].left, l);
            out[i].right = add_i16(out[i].right, r);
        }
    }
    for (int g = 0; g < G; ++g) store_lanes<V>(groups[g], lanes + W * g, n - W * g);
    return count != 0 && (history || V::any(inputs));
}
