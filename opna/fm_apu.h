// The OPNA voices: 4-operator FM voice slots and SSG voices.
#pragma once
#include <cstdint>
#include <optional>

#include "channel/channel_table.h"
#include "core/byte_cursor.h"
#include "opna/fm_patch.h"
#include "opna/ssg_envelope.h"

constexpr int kFmSlotRecords = 255;   // FM voice records in an FmApu
constexpr int kFmSlots = 64;          // slots ever taken, rendered or searched
constexpr int kSsgVoiceRecords = 255;
constexpr int kSsgVoices = 64;

enum class EnvelopeState : uint32_t { Attack = 0, Decay = 1, Sustain = 2, Release = 3 };

// FmOperator and FmVoiceState have no padding (fields ordered by size,
// checked by -Wpadded): copying one copies exact bytes, and two states are
// equal exactly when their bytes are, which the stretch cache keys on.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wpadded"

struct FmOperator {
    double sustain_level_db;    // 0 or negative
    double total_level_db;      // 0 or negative
    double envelope_level;      // last linear level outside the release
    double output;              // last output sample
    double previous_sine;       // last raw sine, before the envelope
    uint32_t attack_samples;    // frames
    uint32_t decay_samples;
    uint32_t sustain_samples;
    uint32_t release_samples;
    EnvelopeState envelope_state;
    uint32_t state_start;       // sample_clock at which the state began
    uint8_t attack_rate;        // AR limited to 31; 0 keeps the operator silent
    uint8_t decay_rate;
    uint8_t sustain_rate;
    uint8_t key_scale;
    uint8_t multiple;
    uint8_t detune1;
    uint8_t detune2;
    uint8_t am_enable;
};

// FmVoice::voice_status: bit 4 + k is set while operator k is a carrier that
// still sounds; bits 0-3 mark the key off (a key off sets bit 0).
constexpr uint8_t kStatusKeyOffBits = 0x0F;
constexpr uint8_t kStatusKeyOff = 0x01;
constexpr uint8_t kStatusCarrierBits = 0xF0;
constexpr uint8_t carrier_bit(int k) { return static_cast<uint8_t>(0x10 << k); }

// Everything that decides what a voice plays from now on: the whole voice but
// where its output goes and how loud it is heard.
struct FmVoiceState {
    FmOperator operators[4];
    double frequency;           // Hz after pitch bend
    double am_depth_db;
    double pm_depth_cents;
    double feedback_scale;      // radians per unit of operator 0's output
    uint32_t sample_clock;      // frames rendered since key on
    int32_t phase_offset;       // frames added to sample_clock for the phase
    uint32_t release_start;     // sample_clock at key off
    uint8_t key_note_bits;      // N4 * 2 + N3
    uint8_t block;              // the octave block, 0-7
    uint8_t voice_status;       // bits 4-7 sounding carriers, bits 0-3 key off
    uint8_t algorithm;
};

#pragma GCC diagnostic pop

struct FmVoice : FmVoiceState {
    uint8_t output_velocity;    // output scale output_velocity / 127
    uint16_t tag;               // VoiceTag, 0 = free
};

struct SsgVoice {
    uint32_t phase;
    uint32_t high_length;
    uint32_t period;
    uint32_t next_high_length;
    uint32_t next_period;
    uint16_t tag;               // VoiceTag, 0 = free
    uint8_t velocity;
    uint8_t mixer;              // 0 silent, 1 tone, 2 noise, 3 both
    uint8_t hw_envelope_on;
    uint16_t hw_period;         // frames per ramp
    uint8_t hw_level;
    uint8_t hw_rising;
    uint8_t hw_hold;
    uint8_t hw_alternate;
    uint8_t hw_next_level;
    uint8_t hw_next_rising;
    uint8_t hw_next_hold;
    uint32_t envelope_frames;   // frames rendered since note on
    uint8_t sw_envelope_on;
    ByteCursor sw_step;         // next software step inside the note's record, to the record's end
    int32_t sw_countdown;
    uint8_t sw_level;
    uint32_t noise_period;
    uint32_t noise_phase;
    uint32_t noise_lfsr;        // 17-bit register
};

// The renderer of these voices (opna/fm_renderer.h). It may have rendered
// a voice further than its record shows, so every function that changes an FM
// voice takes it (null: no renderer, the records are always current) and
// reaches the voice only through fm_voice_for_change.
struct FmRenderer;

// A pass that looks ahead for the block renderer logs its notes here
// (opna/fm_note_log.h).
struct FmNoteLog;

struct FmApu {
    FmVoice fm_voices[kFmSlotRecords];
    double lfo_omega;           // rad/s, shared by all voices
    uint32_t lfo_clock;         // frames rendered by render_fm
    uint8_t fm_peak;
    uint8_t fm_active;
    SsgVoice ssg_voices[kSsgVoiceRecords];
    uint8_t ssg_peak;
    uint8_t ssg_active;
    uint8_t ssg_dac[16];
    uint32_t sample_rate;
    FmNoteLog* note_log;        // null but in a pass that only looks ahead
};

// Zero-fills the record, fills ssg_dac and sets the rate.
void prepare_fm_apu(FmApu& fm, uint32_t sample_rate);

// The record of `slot` (below kFmSlotRecords), brought up to the current
// frame: the way to a voice that is about to change. Tags and key-off bits
// are always current, so slot searches read fm_voices directly.
FmVoice& fm_voice_for_change(FmApu& fm, FmRenderer* renderer, int slot);

// Keys the voice off as a note off does: the key-off bit of voice_status,
// and the release starting at its sample_clock.
void fm_key_off_voice(FmVoice& v);

// FM key on (velocity % 128 != 0) or key off. Returns the slot taken by a key on.
std::optional<uint8_t> fm_note(FmApu& fm, FmRenderer* renderer, uint8_t channel, const ChannelTable& table,
                               uint8_t linear_velocity, const FmPatch* patch, uint8_t note, uint8_t velocity);
// The slot's algorithm (and with it its carriers) and operator-0 feedback.
void fm_set_algorithm(FmApu& fm, FmRenderer* renderer, uint8_t slot, uint8_t algorithm, uint8_t feedback);
// Operator k of the slot from the patch's register values; starts its attack.
void fm_setup_operator(FmApu& fm, FmRenderer* renderer, uint8_t slot, uint8_t k, const FmPatchOperator& patch);

// Pitch-bend retune of the channel's sounding FM voices, phase-continuous.
void fm_retune_channel(FmApu& fm, FmRenderer* renderer, const ChannelTable& table, uint8_t channel);

// SSG note on (velocity != 0, `record` required) or note off.
void ssg_note(FmApu& fm, uint8_t channel, const ChannelTable& table, const SsgEnvelope* record, uint8_t note,
              uint8_t velocity);
