// The 16 MIDI channel states and their global tail: the one record through
// which the song interpreters talk to the synthesizers.
#pragma once
#include <cstdint>

#include "core/common.h"

enum class ModuleMode : uint32_t { GM = 0, GM2 = 1, XG = 2, GS = 3 };

constexpr int kChannels = 16;

struct ChannelState {
    SynthKind synth_kind;
    uint8_t bank_msb;          // CC 0
    uint8_t bank_lsb;          // CC 32, stored only
    uint8_t program;           // last program change; a RAY track's voice number
    uint8_t volume;            // CC 7, gain volume/127
    uint8_t expression;        // CC 11, gain expression/127
    uint8_t pan;               // CC 10, 0 = left, 127 = right
    uint8_t resonance;         // CC 71, never below 64
    uint8_t cutoff;            // CC 74, note number cutoff + 48
    uint16_t pitch_bend;       // 0..16383, centre 8192
    uint32_t polyphonic;       // 0: a note on first takes away the channel's sounding voice
    uint16_t rpn_data[128][128];   // [MSB][LSB]: data entry MSB << 8 | LSB
    uint8_t rpn_msb;
    uint8_t rpn_lsb;
    uint16_t nrpn_data[128][128];
    uint8_t nrpn_msb;
    uint8_t nrpn_lsb;
    double filter_a0, filter_a1, filter_a2, filter_b0, filter_b1, filter_b2;
    int16_t filter_x1, filter_x2, filter_y1, filter_y2;   // biquad history, wraps
    int16_t frame_sum;         // this frame's summed voices, wraps
};

// What every reset of the table gives its channels, fixed for a pass: the
// kind of the melodic channels and the two special channels of the settings.
struct ChannelSetup {
    SynthKind default_synth = SynthKind::NesPulse;   // NesPulse or Fm; also what program changes give
    int32_t DRUM_PART = 9;         // >= 0: drum channel; < 0: channel -DRUM_PART is silenced
    int32_t TRIANGLE_PART = -1;    // 0-based channel of the NES triangle, -1 = none
    uint16_t muted = 0;            // bit c: channel c's voices play but its contribution is left out of the mix
};

struct ChannelTable {
    ChannelState channels[kChannels];
    ChannelSetup setup;
    ModuleMode module_mode;
    uint32_t sample_rate;      // Hz
    uint8_t filter_enabled;    // 0 for RAY songs
};

// Overwrites the whole table with its reset values: the melodic kind and the
// drum and triangle channels come from `setup`, which the table keeps for
// later resets and program changes.
void reset_channels(ChannelTable& table, uint32_t sample_rate, ChannelSetup setup = {});

// Pitch bend range in semitones: the high byte of rpn_data[0][0].
uint8_t bend_semitones(const ChannelState& state);

// Frequency in Hz of `note` under the channel's present pitch bend.
double bent_note_frequency(const ChannelState& state, uint8_t note);
