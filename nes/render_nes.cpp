#include "nes/render_nes.h"

#include <algorithm>
#include <cstring>

#include "driver/settings.h"
#include "nes/mix.h"

namespace {

bool is_nes_channel(uint32_t synth_kind) {
    return synth_kind == NesPulse || synth_kind == NesTriangle || synth_kind == NesNoiseDrums;
}

// The triangle's 32-step sequence centred on zero: 0..7, 7..0, -1..-8, -8..-1.
constexpr int32_t triangle_step_value(uint32_t j) {
    return j < 8 ? static_cast<int32_t>(j) : j < 24 ? 15 - static_cast<int32_t>(j) : static_cast<int32_t>(j) - 32;
}

// Adds a voice's value into the frame sum of the channel that owns it,
// whatever that channel's kind is now.
void add_to_owner(ChannelTable& table, uint16_t tag, int32_t value) {
    int16_t& sum = table.channels[(tag >> 8) & 15].frame_sum;
    sum = add_i16(sum, value);
}

}  // namespace

// Voice tags and channel kinds cannot change during a call, so the busy
// voices and the NES channels are listed once; every frame then runs the
// pulse voices, the triangle, the noise voices and the mix in that order.
void render_nes(NesApu& apu, uint32_t frames, StereoFrame* out, ChannelTable& table) {
    if (frames == 0) return;

    uint8_t pulse_busy[kPulseVoices];
    uint32_t pulse_count = 0;
    const uint32_t pulse_voices = std::min<uint32_t>(run_settings.PSG_VOICES, kPulseVoices);
    for (uint32_t i = 0; i < pulse_voices; ++i)
        if (apu.pulse[i].tag != 0) pulse_busy[pulse_count++] = static_cast<uint8_t>(i);

    uint8_t noise_busy[kNoiseVoices];
    uint32_t noise_count = 0;
    const uint32_t noise_voices = std::min<uint32_t>(run_settings.NES_NOISES, kNoiseVoices);
    for (uint32_t i = 0; i < noise_voices; ++i)
        if (apu.noise[i].tag != 0) noise_busy[noise_count++] = static_cast<uint8_t>(i);

    uint8_t nes_channels[kChannels];
    uint32_t channel_count = 0;
    for (int c = 0; c < kChannels; ++c)
        if (is_nes_channel(table.channels[c].synth_kind)) nes_channels[channel_count++] = static_cast<uint8_t>(c);

    TriangleVoice& tri = apu.triangle;
    const bool triangle_on = run_settings.TRIANGLE_PART != -1 && tri.tag != 0;
    // Index of the triangle step that holds the current phase. The step ends
    // never decrease, so it only moves forward within a period.
    uint32_t step = 0;

    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t k = 0; k < channel_count; ++k) table.channels[nes_channels[k]].frame_sum = 0;

        for (uint32_t k = 0; k < pulse_count; ++k) {
            PulseVoice& v = apu.pulse[pulse_busy[k]];
            if (v.phase < v.high_length) add_to_owner(table, v.tag, (v.amplitude & 15) * 16);
            v.phase += 1;
            if (v.phase >= v.period) {
                v.high_length = v.next_high_length;
                v.period = v.next_period;
                v.amplitude = v.next_amplitude;
                v.phase = 0;
            }
        }

        if (triangle_on) {
            while (step < 31 && tri.step_ends[step] < tri.phase) ++step;
            add_to_owner(table, tri.tag, triangle_step_value(step) * tri.amplitude);
            tri.phase += 1;
            if (tri.phase >= tri.step_ends[31]) {
                std::memcpy(tri.step_ends, tri.next_step_ends, sizeof tri.step_ends);
                tri.amplitude = tri.next_amplitude;
                tri.phase = 0;
                step = 0;
            }
        }

        for (uint32_t k = 0; k < noise_count; ++k) {
            NoiseVoice& v = apu.noise[noise_busy[k]];
            if (v.lfsr & 1) add_to_owner(table, v.tag, v.amplitude * 16);
            v.phase = static_cast<uint16_t>(v.phase + 1);
            if (v.phase >= v.period) {
                // Feedback from the shifted register (deliberately not the chip's own).
                v.lfsr >>= 1;
                const uint32_t tap = v.short_mode != 0 ? 6 : 1;
                if ((v.lfsr & 1) != ((v.lfsr >> tap) & 1)) v.lfsr |= 0x4000;
                v.phase = 0;
            }
        }

        for (uint32_t k = 0; k < channel_count; ++k) mix_channel_frame(table, nes_channels[k], out[f]);
    }
}
