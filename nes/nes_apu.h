// The NES APU voice block: pulse, triangle and noise pools, and the note on /
// note off operations that start and stop their voices.
#pragma once
#include <cstdint>

#include "channel/channel_table.h"

constexpr int kPulseVoices = 255;   // only the first PSG_VOICES are used
constexpr int kNoiseVoices = 16;    // only the first NES_NOISES are used
constexpr uint32_t kNesCpuClock = 1789000;   // Hz, used with noise_period_table

struct PulseVoice {
    uint32_t phase;             // frames elapsed in the current period
    uint32_t high_length;       // output high while phase < high_length
    uint32_t period;            // frames per period
    uint8_t amplitude;          // velocity >> 3; low 4 bits used
    uint32_t next_high_length;  // taken over at the next period end
    uint32_t next_period;
    uint8_t next_amplitude;
    uint16_t tag;               // VoiceTag, 0 = free
};

struct TriangleVoice {
    uint32_t step_ends[32];      // step j lasts while phase <= step_ends[j]; [31] is the period
    uint32_t next_step_ends[32];
    uint32_t phase;
    uint8_t amplitude;
    uint8_t next_amplitude;
    uint16_t tag;                // tag of the last note on; never cleared
};

struct NoiseVoice {
    uint16_t period;            // frames between register steps
    uint16_t phase;             // frames since the last step
    uint32_t lfsr;              // shift register, seeded 0x8000 once per block
    uint8_t short_mode;         // nonzero = short sequence
    uint8_t amplitude;          // velocity >> 3, used whole
    uint16_t tag;               // VoiceTag, 0 = free
};

struct NesApu {
    PulseVoice pulse[kPulseVoices];
    uint8_t pulse_peak;
    uint8_t pulse_active;
    TriangleVoice triangle;
    uint8_t triangle_peak;
    uint8_t triangle_active;    // note ons minus note offs, wraps
    NoiseVoice noise[kNoiseVoices];
    uint8_t noise_peak;
    uint8_t noise_active;
    uint32_t sample_rate;
    uint32_t pulse_voices;      // pulse voices in use: PSG_VOICES, at most kPulseVoices
    uint32_t noise_voices;      // noise voices in use: NES_NOISES, at most kNoiseVoices
};

// Zero-fills the block, seeds every noise register with 0x8000 and sets the
// rate and the voices in use (PSG_VOICES and NES_NOISES, limited to the pools).
void prepare_nes_apu(NesApu& apu, uint32_t sample_rate, uint16_t PSG_VOICES = 32, uint16_t NES_NOISES = 16);

// trunc(sample_rate / bent_note_frequency) kept in 32 bits.
uint32_t nes_period_frames(const NesApu& apu, const ChannelState& state, uint8_t note);
// High length for the duty selected by program & 3.
uint32_t pulse_duty_length(uint32_t period, uint8_t program);
// The 32 cumulative step ends of a triangle period.
void fill_triangle_steps(uint32_t period, uint32_t (&step_ends)[32]);

// velocity 0 is a note off.
void nes_pulse_note(NesApu& apu, uint16_t channel, const ChannelTable& table, uint8_t note, uint8_t velocity);
void nes_triangle_note(NesApu& apu, uint16_t channel, const ChannelTable& table, uint8_t note, uint8_t velocity);
void nes_noise_note(NesApu& apu, uint16_t channel, const ChannelTable& table, uint8_t note, uint8_t velocity);

// Pitch-bend retune of the channel's sounding pulse voices and triangle.
void nes_retune_channel(NesApu& apu, const ChannelTable& table, uint8_t channel);
