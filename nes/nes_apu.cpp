#include "nes/nes_apu.h"

#include <algorithm>
#include <cstring>

#include "core/common.h"

namespace {

// NTSC noise periods in CPU cycles, indexed by the low four bits of the noise note.
constexpr uint16_t noise_period_table[16] = {4, 8, 16, 32, 64, 96, 128, 160, 202, 254, 380, 508, 762, 1016, 2034, 4068};

void note_started(uint8_t& active, uint8_t& peak) {
    active = static_cast<uint8_t>(active + 1);
    if (active > peak) peak = active;
}

void release_pulse(NesApu& apu, PulseVoice& v) {
    v.next_high_length = 0;
    v.next_period = 0;
    v.next_amplitude = 0;
    v.tag = 0;
    apu.pulse_active = static_cast<uint8_t>(apu.pulse_active - 1);
}

}  // namespace

void prepare_nes_apu(NesApu& apu, uint32_t sample_rate, uint16_t PSG_VOICES, uint16_t NES_NOISES) {
    std::memset(&apu, 0, sizeof apu);
    for (NoiseVoice& v : apu.noise) v.lfsr = 0x8000;
    apu.sample_rate = sample_rate;
    apu.pulse_voices = std::min<uint32_t>(PSG_VOICES, kPulseVoices);
    apu.noise_voices = std::min<uint32_t>(NES_NOISES, kNoiseVoices);
}

uint32_t nes_period_frames(const NesApu& apu, const ChannelState& state, uint8_t note) {
    return trunc_u32(static_cast<double>(apu.sample_rate) / bent_note_frequency(state, note));
}

uint32_t pulse_duty_length(uint32_t period, uint8_t program) {
    switch (program & 3) {
    case 0: return period >> 2;
    case 1: return period >> 3;
    case 2: return period >> 1;
    default: return (period * 3u) >> 2;   // period * 3 wraps in 32 bits
    }
}

void fill_triangle_steps(uint32_t period, uint32_t (&step_ends)[32]) {
    const uint32_t q = period >> 5;
    const uint32_t r = period & 31;
    for (uint32_t j = 0; j < 32; ++j) step_ends[j] = (j + 1) * q + (j + r > 31 ? j + r - 31 : 0);
}

// Note on writes only the next values: the voice finishes the period it is
// in (with its previous note's pitch and level) before the new note sounds.
void nes_pulse_note(NesApu& apu, uint16_t channel, const ChannelTable& table, uint8_t note, uint8_t velocity) {
    const uint32_t voices = apu.pulse_voices;
    const uint16_t tag = voice_tag(channel, note);
    if (velocity == 0) {
        for (uint32_t i = 0; i < voices; ++i) {
            if (apu.pulse[i].tag == tag) {
                release_pulse(apu, apu.pulse[i]);
                return;
            }
        }
        return;
    }

    const ChannelState& state = table.channels[channel & 15];
    if (state.polyphonic == 0) {
        for (uint32_t i = 0; i < voices; ++i) {
            PulseVoice& v = apu.pulse[i];
            if (v.tag != 0 && (v.tag >> 8) == channel) {
                release_pulse(apu, v);
                break;
            }
        }
    }
    for (uint32_t i = 0; i < voices; ++i) {
        PulseVoice& v = apu.pulse[i];
        if (v.tag != 0) continue;
        const uint32_t period = nes_period_frames(apu, state, note);
        v.next_period = period;
        v.next_high_length = pulse_duty_length(period, state.program);
        v.next_amplitude = static_cast<uint8_t>(velocity >> 3);
        v.tag = tag;   // channel 0, note 0 gives tag 0: counted busy, yet the voice stays free (deliberate)
        note_started(apu.pulse_active, apu.pulse_peak);
        return;
    }
}

// The one triangle voice: a note on replaces pitch and level at the next
// period end; a note off of any note silences it from then on.
void nes_triangle_note(NesApu& apu, uint16_t channel, const ChannelTable& table, uint8_t note, uint8_t velocity) {
    TriangleVoice& t = apu.triangle;
    if (velocity == 0) {
        t.next_amplitude = 0;
        apu.triangle_active = static_cast<uint8_t>(apu.triangle_active - 1);   // wraps below 0 (deliberate)
        return;
    }
    fill_triangle_steps(nes_period_frames(apu, table.channels[channel & 15], note), t.next_step_ends);
    t.next_amplitude = static_cast<uint8_t>(velocity >> 3);
    t.tag = voice_tag(channel, note);
    note_started(apu.triangle_active, apu.triangle_peak);
}

// The noise register keeps its state from the previous note of the voice.
void nes_noise_note(NesApu& apu, uint16_t channel, const ChannelTable& table, uint8_t note, uint8_t velocity) {
    const uint32_t voices = apu.noise_voices;
    const uint16_t tag = voice_tag(channel, note);
    if (velocity == 0) {
        for (uint32_t i = 0; i < voices; ++i) {
            NoiseVoice& v = apu.noise[i];
            if (v.tag == tag) {
                v.amplitude = 0;
                v.tag = 0;
                apu.noise_active = static_cast<uint8_t>(apu.noise_active - 1);
                return;
            }
        }
        return;
    }
    for (uint32_t i = 0; i < voices; ++i) {
        NoiseVoice& v = apu.noise[i];
        if (v.tag != 0) continue;
        v.short_mode = table.channels[channel & 15].program;
        v.period = static_cast<uint16_t>(apu.sample_rate / (kNesCpuClock / noise_period_table[note & 15]));
        v.amplitude = static_cast<uint8_t>(velocity >> 3);
        v.tag = tag;
        note_started(apu.noise_active, apu.noise_peak);
        return;
    }
}

// Pitch-bend retune by the channel's kind: the sounding pulse voices of an
// NesPulse channel, or the triangle of an NesTriangle channel (also after its
// note off, since the triangle keeps its tag). The new pitch starts at the
// voice's next period end.
void nes_retune_channel(NesApu& apu, const ChannelTable& table, uint8_t channel) {
    const ChannelState& state = table.channels[channel & 15];
    if (state.synth_kind == SynthKind::NesPulse) {
        const uint32_t voices = apu.pulse_voices;
        for (uint32_t i = 0; i < voices; ++i) {
            PulseVoice& v = apu.pulse[i];
            if (v.tag == 0 || (v.tag >> 8) != channel) continue;
            const uint32_t period = nes_period_frames(apu, state, static_cast<uint8_t>(v.tag & 0x7F));
            v.next_period = period;
            v.next_high_length = pulse_duty_length(period, state.program);
        }
    } else if (state.synth_kind == SynthKind::NesTriangle) {
        TriangleVoice& t = apu.triangle;
        if (t.tag != 0 && (t.tag >> 8) == channel)
            fill_triangle_steps(nes_period_frames(apu, state, static_cast<uint8_t>(t.tag & 0x7F)), t.next_step_ends);
    }
}
