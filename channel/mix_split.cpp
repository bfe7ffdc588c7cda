// The plan of a run split in time and the check of its guesses
// (channel/mix_split.h says how a split works).
#include "channel/mix_split.h"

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

void split_lane_fields(const SplitLane* l, double* v) {
    lane_fields(l != nullptr ? l->lane : nullptr, v);
    if (l == nullptr) return;
    v[kFirstHistory] = l->x1;
    v[kFirstHistory + 1] = l->x2;
    v[kFirstHistory + 2] = l->y1;
    v[kFirstHistory + 3] = l->y2;
}

void settle_split(const Lane* lanes, int n, const SplitPlan& plan, const SplitLane* split, double* values,
                  int row) {
    const auto value = [&](int l, uint32_t frame) -> double& {
        return values[static_cast<size_t>(frame - split[l].start) * static_cast<size_t>(row) +
                      static_cast<size_t>(l)];
    };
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
