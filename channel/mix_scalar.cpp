// The kernel without vectors: a group's lanes one after another per frame,
// for processors without SSE2 (and for a lone channel on those with it).
#include "channel/mix_lanes.h"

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
        // Loaded so that a run of no frames writes back the same frame_sum.
        fs[k] = s.frame_sum;
    }
    bool sounded = false;
    for (uint32_t i = 0; i < count; ++i) {
        // Unsigned, so that the totals wrap on overflow, where signed addition would be undefined.
        uint32_t left = 0;
        uint32_t right = 0;
        for (int k = 0; k < L; ++k) {
            const int16_t x0 = sums[k][i];
            // Set before the rest test, so that a skipped lane ends with a frame_sum of 0.
            fs[k] = x0;
            // With input and history all zero the filter would give zero and leave its history as
            // it is, so skipping changes nothing. A lane with zero input but some history still
            // rings, and counts as sounded.
            if (x0 == 0 && x1[k] == 0 && x2[k] == 0 && y1[k] == 0 && y2[k] == 0) continue;
            sounded = true;
            if constexpr (kFilter) {
                // The order of the terms fixes the rounding; the vector kernels follow it to get
                // the same values.
                const double y =
                    (b1[k] * x1[k] + b0[k] * x0 + b2[k] * x2[k] - a1[k] * y1[k] - a2[k] * y2[k]) / a0[k];
                // Each older value is saved before the newer one replaces it.
                x2[k] = x1[k];
                x1[k] = x0;
                y2[k] = y1[k];
                y1[k] = wrap_i16(trunc_i32(y));
                fs[k] = y1[k];
            }
            // The cast makes the whole chain floating point, with no integer division. Volume 64,
            // sum 1000 and expression 100 give 503.9 and then a level of about 396.8; a pan gain
            // of 0.5 adds 198.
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
        // Without the filter the history goes back as it was loaded; only frame_sum changes.
        s.filter_x1 = x1[k];
        s.filter_x2 = x2[k];
        s.filter_y1 = y1[k];
        s.filter_y2 = y2[k];
        s.frame_sum = fs[k];
    }
    return sounded;
}

}  // namespace

// Takes 1 to 4 lanes; the default case reads four entries of `lanes` whatever n is.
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
