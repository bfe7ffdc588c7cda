// FM voice allocation: key on and key off in the 64-slot pool, and the
// conversion of patch parameters into envelope lengths, levels and the
// operator's frequency settings.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/common.h"
#include "core/cr_math.h"
#include "opna/fm_algorithm.h"
#include "opna/fm_apu.h"
#include "opna/fm_note_log.h"

namespace {

// A segment length in frames for exponent e: 2^(e/4) milliseconds.
uint32_t segment_frames(int e, uint32_t sample_rate) {
    return trunc_u32(cr_exp2(e / 4.0) / 1000 * sample_rate);
}

bool is_channel_voice(const FmVoice& v, uint8_t channel) { return v.tag != 0 && (v.tag >> 8) == channel; }

// Keys off the lowest slot not keyed off yet that `chosen` picks.
template <typename Chosen>
void key_off_first(FmApu& fm, FmRenderer* renderer, Chosen chosen) {
    for (int s = 0; s < kFmSlots; ++s) {
        const FmVoice& v = fm.fm_voices[s];
        if (chosen(v) && (v.voice_status & kStatusKeyOffBits) == 0) {
            fm_key_off_voice(fm_voice_for_change(fm, renderer, s));
            if (fm.note_log != nullptr) note_log_key_off(*fm.note_log, s);
            return;
        }
    }
}

// Single-voice rule: every carrier of the channel's busy slots gets a 1 ms
// release, and the lowest of them not yet released is keyed off.
void take_away_channel_voice(FmApu& fm, FmRenderer* renderer, uint8_t channel) {
    if (fm.note_log != nullptr) note_log_end_channel(*fm.note_log, fm, channel);
    const uint32_t short_release = trunc_u32(fm.sample_rate * 0.001);
    for (int s = 0; s < kFmSlots; ++s) {
        if (!is_channel_voice(fm.fm_voices[s], channel)) continue;
        FmVoice& v = fm_voice_for_change(fm, renderer, s);
        for (int k = 0; k < 4; ++k)
            if (v.voice_status & carrier_bit(k)) v.operators[k].release_samples = short_release;
    }
    key_off_first(fm, renderer, [channel](const FmVoice& v) { return is_channel_voice(v, channel); });
}

// N4 and N3 of the key code from bits 10..7 of the F-number.
uint8_t key_note_bits_of(int64_t f_number) {
    const bool f11 = (f_number >> 10) & 1;
    const bool f10 = (f_number >> 9) & 1;
    const bool f9 = (f_number >> 8) & 1;
    const bool f8 = (f_number >> 7) & 1;
    const bool n4 = f11;
    const bool n3 = (f11 && (f10 || f9 || f8)) || (!f11 && f10 && f9 && f8);
    return static_cast<uint8_t>(2 * n4 + n3);
}

}  // namespace

void fm_key_off_voice(FmVoice& v) {
    v.voice_status = static_cast<uint8_t>(v.voice_status | kStatusKeyOff);
    v.release_start = v.sample_clock;
}

void prepare_fm_apu(FmApu& fm, uint32_t sample_rate) {
    std::memset(&fm, 0, sizeof fm);
    for (int j = 1; j < 16; ++j) fm.ssg_dac[j] = trunc_u8(255 * cr_sqrt2_pow(j - 15));
    fm.ssg_dac[0] = 0;
    fm.sample_rate = sample_rate;
}

// Notes 13-108 give octave blocks 0-7. The F-number is taken from the note's
// true octave (-1 for notes 0-12, 8 or 9 above 108); the stored block, and
// with it the key code, is limited to 0-7 so the key code stays within 0-31.
std::optional<uint8_t> fm_note(FmApu& fm, FmRenderer* renderer, uint8_t channel, const ChannelTable& table,
                               uint8_t linear_velocity, const FmPatch* patch, uint8_t note, uint8_t velocity) {
    const uint8_t key = note & 0x7F;
    const uint8_t v = velocity & 0x7F;
    const uint16_t tag = voice_tag(channel, key);
    if (v == 0) {
        key_off_first(fm, renderer, [tag](const FmVoice& voice) { return voice.tag == tag; });
        return std::nullopt;
    }
    if (patch == nullptr) return std::nullopt;
    const ChannelState& state = table.channels[channel & 15];
    if (state.polyphonic == 0) take_away_channel_voice(fm, renderer, channel);

    int slot = 0;
    while (slot < kFmSlots && fm.fm_voices[slot].tag != 0) ++slot;
    if (slot == kFmSlots) return std::nullopt;
    FmVoice& voice = fm_voice_for_change(fm, renderer, slot);

    voice.frequency = bent_note_frequency(state, key);
    const int octave = (key - 1) / 12 - 1;
    const int64_t f_number =
        trunc_i64(cr_exp2(20) * voice.frequency * 144 / 8000000 / cr_exp2(octave - 1));
    voice.key_note_bits = key_note_bits_of(f_number);
    voice.block = static_cast<uint8_t>(std::clamp(octave, 0, 7));

    voice.voice_status = 0;
    voice.release_start = 0;
    voice.sample_clock = 0;
    voice.phase_offset = 0;
    voice.tag = tag;   // channel 0 note 0 gives tag 0: counted, yet the slot looks free (deliberate)
    voice.output_velocity = linear_velocity == 1 ? v : 127;
    fm.fm_active = static_cast<uint8_t>(fm.fm_active + 1);
    if (fm.fm_active > fm.fm_peak) fm.fm_peak = fm.fm_active;

    const uint8_t index = static_cast<uint8_t>(slot);
    fm_set_algorithm(fm, renderer, index, patch->algorithm, patch->feedback);
    for (uint8_t k = 0; k < 4; ++k) {
        FmPatchOperator p = patch->op[k];
        if (linear_velocity == 0 && (voice.voice_status & carrier_bit(k))) p.TL = static_cast<uint8_t>(p.TL + 127 - v);
        p.TL = std::min<uint8_t>(p.TL, 127);
        fm_setup_operator(fm, renderer, index, k, p);
    }
    if (fm.note_log != nullptr) note_log_key_on(*fm.note_log, index);
    return index;
}

void fm_set_algorithm(FmApu& fm, FmRenderer* renderer, uint8_t slot, uint8_t algorithm, uint8_t feedback) {
    if (slot >= kFmSlotRecords) return;
    FmVoice& v = fm_voice_for_change(fm, renderer, slot);
    v.algorithm = algorithm;
    v.feedback_scale = (feedback >= 1 && feedback <= 7) ? kPi / 16 * cr_exp2(feedback - 1) : 0.0;
    v.voice_status = fm_carrier_status(algorithm);
}

void fm_setup_operator(FmApu& fm, FmRenderer* renderer, uint8_t slot, uint8_t k, const FmPatchOperator& patch) {
    if (slot >= kFmSlotRecords || k > 3) return;
    FmVoice& v = fm_voice_for_change(fm, renderer, slot);
    FmOperator& op = v.operators[k];
    const uint32_t rate = fm.sample_rate;
    const int key_code = 4 * v.block + v.key_note_bits;
    const int rks = static_cast<int>(trunc_i64(key_code / cr_exp2(3 - (patch.KS & 3))));

    op.attack_rate = std::min<uint8_t>(patch.AR, 31);
    const int attack_r = std::min(2 * op.attack_rate + rks, 63);
    op.attack_samples = segment_frames(64 - attack_r - 14, rate);

    op.decay_rate = patch.DR;
    const int decay_r = std::min(2 * std::min<int>(patch.DR, 31) + rks, 63);
    op.decay_samples = segment_frames(64 - decay_r + 1, rate);

    op.sustain_rate = patch.SR;
    const int sustain_r = std::min(2 * std::min<int>(patch.SR, 31) + rks, 63);
    op.sustain_samples = segment_frames(64 - sustain_r + 1, rate);

    const int release_r = std::min(4 * std::min<int>(patch.RR, 15) + 2 + rks, 63);
    op.release_samples = segment_frames(64 - release_r + 1, rate);

    const int sl = std::min<int>(patch.SL, 15);
    op.sustain_level_db = sl == 15 ? -93.0 : -3.0 * sl;
    op.total_level_db = -0.75 * patch.TL;

    op.key_scale = patch.KS;
    op.multiple = patch.MUL;
    op.detune1 = patch.DT1;
    op.detune2 = patch.DT2;
    op.am_enable = patch.AM != 0 ? 1 : 0;

    op.output = 0;
    op.previous_sine = 0;
    op.envelope_level = 0;
    op.envelope_state = EnvelopeState::Attack;
    op.state_start = 0;
}

// Keeps each voice's phase continuous across the new frequency: the elapsed
// frames are rescaled by old / new frequency.
void fm_retune_channel(FmApu& fm, FmRenderer* renderer, const ChannelTable& table, uint8_t channel) {
    const ChannelState& state = table.channels[channel & 15];
    if (fm.note_log != nullptr) note_log_end_channel(*fm.note_log, fm, channel);
    for (int s = 0; s < kFmSlots; ++s) {
        if (!is_channel_voice(fm.fm_voices[s], channel)) continue;
        FmVoice& v = fm_voice_for_change(fm, renderer, s);
        const double f = bent_note_frequency(state, static_cast<uint8_t>(v.tag & 0x7F));
        const double elapsed = static_cast<double>(static_cast<int64_t>(v.phase_offset) + v.sample_clock);
        v.phase_offset = trunc_i32(elapsed * v.frequency / f - v.sample_clock);
        v.frequency = f;
    }
}
