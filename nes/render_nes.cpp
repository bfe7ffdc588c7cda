#include "nes/render_nes.h"

#include <algorithm>
#include <cstring>

#include "core/settings.h"
#include "channel/mix.h"

// Each frame the voices' values are summed into their channels' frame_sum
// (16-bit, wrapping) and every NES channel is mixed. A voice's value stays
// constant over runs of frames (a pulse's high or low part, a triangle step,
// a noise register value), so the voices are stepped a run at a time into
// per-channel difference rows of a block of frames; the prefix sums of the
// rows are the frame sums. Sums modulo 65536 do not depend on the order of
// the additions, so the frames are exactly those of stepping every voice
// frame by frame.

namespace {

constexpr uint32_t kBlockFrames = 256;

bool is_nes_channel(SynthKind synth_kind) {
    return synth_kind == SynthKind::NesPulse || synth_kind == SynthKind::NesTriangle ||
           synth_kind == SynthKind::NesNoiseDrums;
}

// The triangle's 32-step sequence centred on zero: 0..7, 7..0, -1..-8, -8..-1.
constexpr int32_t triangle_step_value(uint32_t j) {
    return j < 8 ? static_cast<int32_t>(j) : j < 24 ? 15 - static_cast<int32_t>(j) : static_cast<int32_t>(j) - 32;
}

// Per-channel difference rows of one block: adding `value` to frames
// [first, end) of the row is two entries.
struct BlockRows {
    uint16_t diff[kChannels][kBlockFrames + 1];

    void add(int channel, uint32_t first, uint32_t end, int32_t value) {
        const uint16_t v = static_cast<uint16_t>(static_cast<uint32_t>(value));
        diff[channel][first] = static_cast<uint16_t>(diff[channel][first] + v);
        diff[channel][end] = static_cast<uint16_t>(diff[channel][end] - v);
    }
};

int owner(uint16_t tag) { return (tag >> 8) & 15; }

// Steps a pulse voice over n frames: high while phase < high_length; the next
// values are taken over on the frame on which the period ends.
void step_pulse(PulseVoice& v, uint32_t n, BlockRows& rows) {
    const int channel = owner(v.tag);
    uint32_t f = 0;
    while (f < n) {
        const int32_t value = (v.amplitude & 15) * 16;
        uint32_t taken;   // frames of this run
        bool period_ends;
        if (static_cast<uint32_t>(v.phase + 1) >= v.period) {
            if (v.phase < v.high_length) rows.add(channel, f, f + 1, value);
            v.phase += 1;
            taken = 1;
            period_ends = v.phase >= v.period;
        } else {
            const uint32_t run = v.period - v.phase;   // ends on its last frame
            taken = std::min(run, n - f);
            if (v.phase < v.high_length && value != 0)
                rows.add(channel, f, f + std::min(v.high_length - v.phase, taken), value);
            v.phase += taken;
            period_ends = taken == run;
        }
        if (period_ends) {
            v.high_length = v.next_high_length;
            v.period = v.next_period;
            v.amplitude = v.next_amplitude;
            v.phase = 0;
        }
        f += taken;
    }
}

// Steps the triangle over n frames: step j (the smallest with step_ends[j] >=
// phase) sounds s(j) * amplitude; the period ends when phase reaches
// step_ends[31].
void step_triangle(TriangleVoice& t, uint32_t n, BlockRows& rows) {
    const int channel = owner(t.tag);
    // The step ends never decrease, so the step only moves forward within a period.
    uint32_t step = 0;
    uint32_t f = 0;
    while (f < n) {
        while (step < 31 && t.step_ends[step] < t.phase) ++step;
        const int32_t value = triangle_step_value(step) * t.amplitude;
        const uint32_t period = t.step_ends[31];
        uint32_t taken;
        bool period_ends;
        if (static_cast<uint32_t>(t.phase + 1) >= period) {
            rows.add(channel, f, f + 1, value);
            t.phase += 1;
            taken = 1;
            period_ends = t.phase >= period;
        } else {
            const uint32_t to_period_end = period - t.phase;
            const uint64_t to_step_end = uint64_t{t.step_ends[step]} - t.phase + 1;
            taken = static_cast<uint32_t>(std::min<uint64_t>({to_period_end, to_step_end, n - f}));
            if (value != 0) rows.add(channel, f, f + taken, value);
            t.phase += taken;
            period_ends = taken == to_period_end;
        }
        if (period_ends) {
            std::memcpy(t.step_ends, t.next_step_ends, sizeof t.step_ends);
            t.amplitude = t.next_amplitude;
            t.phase = 0;
            step = 0;
        }
        f += taken;
    }
}

// Steps a noise voice over n frames: amplitude * 16 while bit 0 of the
// register is 1; the register steps when phase reaches the period.
void step_noise(NoiseVoice& v, uint32_t n, BlockRows& rows) {
    const int channel = owner(v.tag);
    uint32_t f = 0;
    while (f < n) {
        const int32_t value = (v.lfsr & 1) != 0 ? v.amplitude * 16 : 0;
        uint32_t taken;
        bool register_steps;
        if (static_cast<uint16_t>(v.phase + 1) >= v.period) {
            if (value != 0) rows.add(channel, f, f + 1, value);
            v.phase = static_cast<uint16_t>(v.phase + 1);
            taken = 1;
            register_steps = v.phase >= v.period;
        } else {
            const uint32_t run = static_cast<uint32_t>(v.period - v.phase);
            taken = std::min(run, n - f);
            if (value != 0) rows.add(channel, f, f + taken, value);
            v.phase = static_cast<uint16_t>(v.phase + taken);
            register_steps = taken == run;
        }
        if (register_steps) {
            // Feedback from the shifted register (deliberately not the chip's own).
            v.lfsr >>= 1;
            const uint32_t tap = v.short_mode != 0 ? 6 : 1;
            if ((v.lfsr & 1) != ((v.lfsr >> tap) & 1)) v.lfsr |= 0x4000;
            v.phase = 0;
        }
        f += taken;
    }
}

}  // namespace

// Voice tags, channel kinds and pans cannot change during a call, so the busy
// voices, the NES channels and their pan gains are found once.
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

    TriangleVoice& tri = apu.triangle;
    const bool triangle_on = run_settings.TRIANGLE_PART != -1 && tri.tag != 0;

    // Channels that receive voice values, whatever their kind.
    bool voiced[kChannels] = {};
    for (uint32_t k = 0; k < pulse_count; ++k) voiced[owner(apu.pulse[pulse_busy[k]].tag)] = true;
    for (uint32_t k = 0; k < noise_count; ++k) voiced[owner(apu.noise[noise_busy[k]].tag)] = true;
    if (triangle_on) voiced[owner(tri.tag)] = true;

    uint8_t voiced_channels[kChannels];
    uint32_t voiced_count = 0;
    uint8_t nes_channels[kChannels];
    PanGains gains[kChannels];
    uint32_t nes_count = 0;
    // Voices of a channel that is no longer an NES channel still add into its
    // frame_sum, which is never cleared here; nothing mixes it.
    uint8_t other_channels[kChannels];
    uint32_t other_count = 0;
    for (int c = 0; c < kChannels; ++c) {
        if (voiced[c]) voiced_channels[voiced_count++] = static_cast<uint8_t>(c);
        if (is_nes_channel(table.channels[c].synth_kind)) {
            gains[nes_count] = pan_gains(table.channels[c]);
            nes_channels[nes_count++] = static_cast<uint8_t>(c);
        } else if (voiced[c]) {
            other_channels[other_count++] = static_cast<uint8_t>(c);
        }
    }

    BlockRows rows;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(kBlockFrames, frames - done);
        for (uint32_t k = 0; k < voiced_count; ++k)
            std::memset(rows.diff[voiced_channels[k]], 0, sizeof(uint16_t) * (n + 1));

        for (uint32_t k = 0; k < pulse_count; ++k) step_pulse(apu.pulse[pulse_busy[k]], n, rows);
        if (triangle_on) step_triangle(tri, n, rows);
        for (uint32_t k = 0; k < noise_count; ++k) step_noise(apu.noise[noise_busy[k]], n, rows);

        uint16_t sum[kChannels] = {};
        StereoFrame* frame = out + done;
        for (uint32_t f = 0; f < n; ++f, ++frame) {
            for (uint32_t k = 0; k < voiced_count; ++k) {
                const int c = voiced_channels[k];
                sum[c] = static_cast<uint16_t>(sum[c] + rows.diff[c][f]);
            }
            for (uint32_t k = 0; k < other_count; ++k) {
                int16_t& frame_sum = table.channels[other_channels[k]].frame_sum;
                frame_sum = add_i16(frame_sum, static_cast<int16_t>(sum[other_channels[k]]));
            }
            for (uint32_t k = 0; k < nes_count; ++k) {
                const int c = nes_channels[k];
                table.channels[c].frame_sum = static_cast<int16_t>(sum[c]);
                mix_channel_frame(table, c, *frame, gains[k]);
            }
        }
        done += n;
    }
}
