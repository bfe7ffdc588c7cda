// The per-channel resonant low-pass biquad and the constant-power stereo mix
// that both synthesizer families pass their channel sums through.
#pragma once
#include "core/common.h"
#include "channel/channel_table.h"

// Recomputes the channel's six coefficients from resonance, cutoff and the
// table's sample rate; clears the output history only.
void update_channel_filter(ChannelTable& table, int channel);

// The constant-power pan gains of a channel: cos(g) and cos(g - pi/2), with
// g = pan * (pi/2) / 127.
struct PanGains {
    double left;
    double right;
};
PanGains pan_gains(const ChannelState& state);

// Filters the channel's frame_sum (when filter_enabled), leaves the filtered
// value in frame_sum, and adds the scaled result, panned by `gains` (the
// channel's pan_gains; a renderer computes them once per call, since the pan
// cannot change within it), into `frame`.
void mix_channel_frame(ChannelTable& table, int channel, StereoFrame& frame, const PanGains& gains);
