/*
 * Puts every MIDI channel into its reset state and turns a note plus pitch bend into a frequency.
 * The reset gives all channels the melodic kind first, then lets the drum and triangle settings
 * override single channels. The bend range is read from rpn_data[0][0] on each call, so a new
 * value there affects the next frequency computed.
 */
#include "channel/channel_table.h"

#include <cmath>
#include <cstring>

#include "channel/mix.h"
#include "core/cr_math.h"

void reset_channels(ChannelTable& table, uint32_t sample_rate, ChannelSetup setup) {
    table.sample_rate = sample_rate;
    table.module_mode = ModuleMode::GM;
    table.setup = setup;
    const SynthKind default_synth = setup.default_synth;

    for (int c = 0; c < kChannels; ++c) {
        ChannelState& s = table.channels[c];
        s.synth_kind = default_synth;
        s.bank_msb = 0;
        s.bank_lsb = 0;
        s.program = 0;
        s.volume = 127;
        s.expression = 127;
        s.pan = 64;
        s.resonance = 64;
        s.cutoff = 64;
        s.pitch_bend = 8192;
        s.rpn_msb = s.rpn_lsb = 127;
        s.nrpn_msb = s.nrpn_lsb = 127;
        s.polyphonic = 1;
        std::memset(s.rpn_data, 0, sizeof s.rpn_data);
        std::memset(s.nrpn_data, 0, sizeof s.nrpn_data);
        s.filter_a0 = s.filter_a1 = s.filter_a2 = 0.0;
        s.filter_b0 = s.filter_b1 = s.filter_b2 = 0.0;
        s.filter_x1 = s.filter_x2 = s.filter_y1 = s.filter_y2 = 0;
        s.frame_sum = 0;
        // Needs sample_rate, cutoff and resonance already set; it replaces the coefficients zeroed
        // above.
        update_channel_filter(table, c);
        // Must follow the memset, which would clear it to a range of 0.
        s.rpn_data[0][0] = 0x0200;   // bend range 2 semitones, 0 cents
    }

    const int32_t drum = setup.DRUM_PART;
    if (drum < 0) {
        // Widened to 64 bits so that negating INT32_MIN cannot overflow. -10 silences channel 10,
        // and -16 wraps to channel 0.
        table.channels[static_cast<uint32_t>(-static_cast<int64_t>(drum)) & 15].synth_kind = SynthKind::Silent;
    } else {
        ChannelState& s = table.channels[drum & 15];
        s.synth_kind = default_synth == SynthKind::Fm ? SynthKind::FmDrums : SynthKind::NesNoiseDrums;
        s.bank_msb = 127;
    }

    // After the drum channel, so a channel named by both ends as the triangle.
    const int32_t triangle = setup.TRIANGLE_PART;
    if (triangle >= 0) table.channels[triangle & 15].synth_kind = SynthKind::NesTriangle;

    table.filter_enabled = 1;
}

uint8_t bend_semitones(const ChannelState& state) { return static_cast<uint8_t>(state.rpn_data[0][0] >> 8); }

double bent_note_frequency(const ChannelState& state, uint8_t note) {
    // The factor is 1/8192: bend 12288 with range 2 gives 4096 * 2 / 8192 = 1 semitone up.
    const double offset = (static_cast<int32_t>(state.pitch_bend) - 8192) * static_cast<double>(bend_semitones(state)) *
                          0.0001220703125;
    return 440.0 * cr_exp2((offset + note - 69) / 12.0);
}
