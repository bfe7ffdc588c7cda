// The channel filter's coefficients, the pan law and the mix of one frame:
// the formula every block kernel (channel/mix_lanes.h) reproduces bit for bit.
#include <algorithm>

#include "channel/mix.h"
#include "channel/mix_lanes.h"
#include "core/cr_math.h"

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

void mix_channel_frame(ChannelTable& table, int channel, StereoFrame& frame, const PanGains& gains) {
    ChannelState& s = table.channels[channel];
    // A silent channel whose filter has come to rest adds nothing and leaves
    // its history at zero, so the mix arithmetic can be skipped for it.
    if (s.frame_sum == 0 && filter_at_rest(s)) return;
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
