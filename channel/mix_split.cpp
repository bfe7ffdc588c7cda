// The plan of a run split in time and its lanes' fields
// (channel/mix_split.h says how a split works).
#include "channel/mix_split.h"

bool plan_split(const Lane* lanes, int n, int segments, uint32_t count, uint32_t align, SplitPlan& plan,
                SplitLane* split) {
    plan.segments = segments;
    // Rounded down to a multiple of `align`: 1024 frames in 3 segments aligned to 4 give 298, then
    // 296, so `used` is 1016 and 8 frames remain. A `count` below the warm-up would wrap around.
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
                // The warm-up ends at start + kSplitWarmUp, just where the lane of the segment
                // before stops. `start` is at least one segment length, so the two earlier inputs
                // exist.
                const uint32_t start = static_cast<uint32_t>(j) * plan.length;
                const int16_t x1 = lanes[c].sums[start - 1];
                const int16_t x2 = lanes[c].sums[start - 2];
                split[j * n + c] = SplitLane{&lanes[c], start, kSplitWarmUp, x1, x2, x1, x2};
            }
        }
    }
    return history;
}

void split_lane_fields(const SplitLane* l, double* v) {
    // Must come first: the split lane's history then replaces the history fields set here.
    lane_fields(l != nullptr ? l->lane : nullptr, v);
    if (l == nullptr) return;
    v[kFirstHistory] = l->x1;
    v[kFirstHistory + 1] = l->x2;
    v[kFirstHistory + 2] = l->y1;
    v[kFirstHistory + 3] = l->y2;
}
