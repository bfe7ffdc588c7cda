// Private to the channel mix: long filtered runs split in time, for the
// kernels of four and eight lanes to a vector (channel/mix_lanes.h).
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
#pragma once
#include <algorithm>
#include <cstdint>

#include "channel/mix_lanes.h"

constexpr uint32_t kSplitWarmUp = 128;    // a multiple of 8
constexpr uint32_t kSplitLeast = 1024;    // shorter runs are not split
constexpr uint32_t kSplitMost = 2048;     // frames split at a time
constexpr int kSplitLanes = 24;
// A split run is three segments or more, so its lanes take at most this
// many steps.
constexpr uint32_t kSplitSteps = kSplitWarmUp + (kSplitMost - kSplitWarmUp) / 3;

// Segments per run for n channels with four lanes to a vector (1: not
// split). More lanes than about a dozen outrun what the processor issues
// per frame, and then splitting gains nothing.
constexpr int quad_segments(int n) { return n == 1 ? 4 : n <= 5 ? 3 : 1; }
// With eight lanes to a vector: up to three vectors' worth.
constexpr int octet_segments(int n) { return std::min(8, kSplitLanes / n); }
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

// Lane j * n + c: channel c in segment j, segment lengths a multiple of
// `align`. Returns whether a channel starts with history.
bool plan_split(const Lane* lanes, int n, int segments, uint32_t count, uint32_t align, SplitPlan& plan,
                SplitLane* split);

// The fields of split lane l (null: padding) as lane_fields gives them, with
// the split lane's history.
void split_lane_fields(const SplitLane* l, double* v);

// Checks each guess where its segment begins and computes a lane again where
// it was wrong (see above), then leaves each channel's state after the last
// frame. value(l, frame) is lane l's computed sum at that frame. (A template,
// so that the kernel's own array of sums is seen not to alias the channels'
// coefficients, which then stay in registers.)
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

// Loads split lanes 0..W-1 of `split` (n of them real).
template <class V>
void load_split_lanes(LaneVectors<V>& s, const SplitLane* split, int n) {
    constexpr int W = V::kWidth;
    double v[W][kLaneFields];
    const int16_t* sums[W];
    for (int k = 0; k < W; ++k) {
        const SplitLane* l = k < n ? &split[k] : nullptr;
        split_lane_fields(l, v[k]);
        sums[k] = l != nullptr ? l->lane->sums + l->start : kZeroSums;
    }
    load_lane_fields<V>(s, v, sums);
}

// Splits the first frames of a run of at least kSplitLeast frames (n <= 8
// channels, filtered) into V::segments(n) segments, in G vectors of lanes,
// and mixes them; returns how many frames it mixed (all but fewer than
// W * segments) and in `sounded` whether any channel sounded. The channels'
// state is left after those frames.
//
// V provides kWidth, Vec, Inputs, load, store and clear, any as for
// mix_lanes_together (channel/mix_lanes.h), and: kMostGroups, the most
// vectors a run takes; segments(n); filter(LaneVectors&, step, Inputs&), the
// filter's step that leaves the new sums in fs; broadcast(Vec&, double), for
// lane_gains; add_contributions(row, stride, gains, split, lanes, step, left,
// right), which adds W steps of a vector's lanes (the filter's sums `row`, a
// step's vectors `stride` doubles apart) into the frames' totals, each lane
// from its step `own` on; put_totals<kStore>(left, right, frames, out), the
// totals into the output.
template <class V, int G, bool kStore>
uint32_t mix_split(const Lane* lanes, int n, uint32_t count, StereoFrame* out, bool& sounded) {
    constexpr int W = V::kWidth;
    SplitPlan plan;
    SplitLane split[kSplitLanes];
    const bool history = plan_split(lanes, n, V::segments(n), count, W, plan, split);
    LaneVectors<V> groups[G];
    for (int g = 0; g < G; ++g) load_split_lanes<V>(groups[g], split + W * g, plan.lanes - W * g);

    // The filters, every lane `steps` frames from its start: on the mixing
    // thread's stack, up to 147,456 bytes (three vectors of eight lanes).
    alignas(64) double values[kSplitSteps][G][W];
    typename V::Inputs inputs;
    V::clear(inputs);
    for (uint32_t t = 0; t < plan.steps; ++t) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            V::filter(groups[g], t, inputs);
            V::store(values[t][g], groups[g].fs);
        }
    }
    settle_split(lanes, n, plan, [&](int l, uint32_t frame) -> double& {
        return values[frame - split[l].start][l / W][l % W];
    });

    // Levels and pans, W steps of a vector at a time, into the frames' totals.
    LaneGains<V> gains[kSplitLanes];
    for (int l = 0; l < plan.lanes; ++l) lane_gains(gains[l], *split[l].lane);
    alignas(64) int32_t left[kSplitMost];
    alignas(64) int32_t right[kSplitMost];
    std::fill(left, left + plan.used, 0);
    std::fill(right, right + plan.used, 0);
    for (int g = 0; g < G; ++g) {
        const int in_group = std::min(W, plan.lanes - W * g);
        for (uint32_t t = 0; t < plan.steps; t += W)
            V::add_contributions(values[t][g], W * G, gains + W * g, split + W * g, in_group, t, left, right);
    }
    V::template put_totals<kStore>(left, right, plan.used, out);
    sounded = history || V::any(inputs);
    return plan.used;
}

// How many vectors of V::kWidth lanes the split of n channels fills.
template <class V>
constexpr int split_groups(int n) {
    return (V::segments(n) * n + V::kWidth - 1) / V::kWidth;
}

// Returns entry.template operator()<G>() for G = split_groups<V>(n), which is
// 1 to V::kMostGroups: each G a kernel of its own, with a stack frame no
// larger than its G needs.
template <class V, int G = 1, class F>
uint32_t with_split_groups(int n, F entry) {
    if constexpr (G < V::kMostGroups) {
        if (split_groups<V>(n) > G) return with_split_groups<V, G + 1>(n, entry);
    }
    return entry.template operator()<G>();
}
