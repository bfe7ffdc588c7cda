#include "nes/render_nes.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "channel/mix.h"

// Each frame the voices' values are summed into their channels' frame_sum
// (16-bit, wrapping) and every NES channel is mixed. A voice's value stays
// constant over runs of frames (a pulse's high or low part, a triangle step,
// a noise register value), so the voices are stepped a run at a time into
// per-channel difference rows of a block of frames; the prefix sums of the
// rows are the frame sums. Sums modulo 65536 do not depend on the order of
// the additions, so the frames are exactly those of stepping every voice
// frame by frame.
//
// A channel's voices and its filter touch nothing of another channel, so a
// block is rendered in groups of channels, each group's voices stepped and
// the group mixed by one task: on the calling thread straight into the
// output, or on the worker pool each group into its own scratch block, the
// blocks then added into the output (run_channel_groups; the mix adds modulo
// 65536 as well).

namespace {

bool is_nes_channel(SynthKind synth_kind) {
    return synth_kind == SynthKind::NesPulse || synth_kind == SynthKind::NesTriangle ||
           synth_kind == SynthKind::NesNoiseDrums;
}

// The triangle's 32-step sequence centred on zero: 0..7, 7..0, -1..-8, -8..-1.
constexpr int32_t triangle_step_value(uint32_t j) {
    return j < 8 ? static_cast<int32_t>(j) : j < 24 ? 15 - static_cast<int32_t>(j) : static_cast<int32_t>(j) - 32;
}

// A channel's difference row of one block: adding `value` to frames
// [first, end) is two entries.
void add_run(uint16_t* row, uint32_t first, uint32_t end, int32_t value) {
    const uint16_t v = static_cast<uint16_t>(static_cast<uint32_t>(value));
    row[first] = static_cast<uint16_t>(row[first] + v);
    row[end] = static_cast<uint16_t>(row[end] - v);
}

int owner(uint16_t tag) { return (tag >> 8) & 15; }

// Steps a pulse voice over n frames: high while phase < high_length; the next
// values are taken over on the frame on which the period ends.
void step_pulse(PulseVoice& v, uint32_t n, uint16_t* row) {
    uint32_t f = 0;
    while (f < n) {
        const int32_t value = (v.amplitude & 15) * 16;
        uint32_t taken;   // frames of this run
        bool period_ends;
        if (static_cast<uint32_t>(v.phase + 1) >= v.period) {
            if (v.phase < v.high_length) add_run(row, f, f + 1, value);
            v.phase += 1;
            taken = 1;
            period_ends = v.phase >= v.period;
        } else {
            const uint32_t run = v.period - v.phase;   // ends on its last frame
            taken = std::min(run, n - f);
            if (v.phase < v.high_length && value != 0)
                add_run(row, f, f + std::min(v.high_length - v.phase, taken), value);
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
void step_triangle(TriangleVoice& t, uint32_t n, uint16_t* row) {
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
            add_run(row, f, f + 1, value);
            t.phase += 1;
            taken = 1;
            period_ends = t.phase >= period;
        } else {
            const uint32_t to_period_end = period - t.phase;
            const uint64_t to_step_end = uint64_t{t.step_ends[step]} - t.phase + 1;
            taken = static_cast<uint32_t>(std::min<uint64_t>({to_period_end, to_step_end, n - f}));
            if (value != 0) add_run(row, f, f + taken, value);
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
void step_noise(NoiseVoice& v, uint32_t n, uint16_t* row) {
    uint32_t f = 0;
    while (f < n) {
        const int32_t value = (v.lfsr & 1) != 0 ? v.amplitude * 16 : 0;
        uint32_t taken;
        bool register_steps;
        if (static_cast<uint16_t>(v.phase + 1) >= v.period) {
            if (value != 0) add_run(row, f, f + 1, value);
            v.phase = static_cast<uint16_t>(v.phase + 1);
            taken = 1;
            register_steps = v.phase >= v.period;
        } else {
            const uint32_t run = static_cast<uint32_t>(v.period - v.phase);
            taken = std::min(run, n - f);
            if (value != 0) add_run(row, f, f + taken, value);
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

// The running sums of a difference row's first n entries, in place
// (modulo 65536). Eight at a time: each vector's own running sums in three
// shifted adds, plus the total before it.
void prefix_sums(uint16_t* row, uint32_t n) {
    uint32_t f = 0;
    uint16_t sum = 0;
#if defined(__SSE2__)
    __m128i before = _mm_setzero_si128();
    for (; f + 8 <= n; f += 8) {
        __m128i* at = reinterpret_cast<__m128i*>(row + f);
        __m128i x = _mm_loadu_si128(at);
        x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi16(x, before);
        _mm_storeu_si128(at, x);
        before = _mm_shufflehi_epi16(x, 0xFF);
        before = _mm_unpackhi_epi64(before, before);
    }
    if (f != 0) sum = row[f - 1];
#endif
    for (; f < n; ++f) {
        sum = static_cast<uint16_t>(sum + row[f]);
        row[f] = sum;
    }
}

// The busy voices of one channel.
struct ChannelVoices {
    uint8_t pulse[kPulseVoices];
    uint32_t pulse_count;
    uint8_t noise[kNoiseVoices];
    uint32_t noise_count;
    bool triangle;
};

// A channel rendered in a block: its voices are stepped when it has any, it
// is mixed when it is an NES channel.
struct Item {
    uint8_t channel;
    bool voiced;
    bool nes;
    PanGains gains;
};

const int16_t kNoSums[kBlockFrames] = {};

struct Block {
    NesApu* apu;
    ChannelTable* table;
    const ChannelVoices* voices;   // by channel
    Item items[kChannels];
    uint32_t frames;
};

// Steps the voices of items [first, end) of the Block over the block and
// mixes the NES channels among them into `into`. Returns false when nothing
// was mixed in.
bool render_group(void* context, int first, int end, StereoFrame* into, MixInto mode) {
    Block& b = *static_cast<Block*>(context);
    uint16_t rows[kMixGroupChannels][kBlockFrames + 1];
    ChannelBlock mixes[kMixGroupChannels];
    int mix_count = 0;
    const uint32_t n = b.frames;
    for (int k = first; k < end; ++k) {
        const Item& item = b.items[k];
        const int16_t* sums = kNoSums;
        if (item.voiced) {
            uint16_t* row = rows[k - first];
            std::memset(row, 0, sizeof(uint16_t) * (n + 1));
            const ChannelVoices& cv = b.voices[item.channel];
            for (uint32_t j = 0; j < cv.pulse_count; ++j) step_pulse(b.apu->pulse[cv.pulse[j]], n, row);
            if (cv.triangle) step_triangle(b.apu->triangle, n, row);
            for (uint32_t j = 0; j < cv.noise_count; ++j) step_noise(b.apu->noise[cv.noise[j]], n, row);
            prefix_sums(row, n);
            // Voices of a channel that is no longer an NES channel still add
            // into its frame_sum, which is never cleared here; nothing mixes it.
            if (!item.nes) {
                uint32_t total = 0;
                for (uint32_t f = 0; f < n; ++f) total += row[f];
                int16_t& frame_sum = b.table->channels[item.channel].frame_sum;
                frame_sum = add_i16(frame_sum, static_cast<int32_t>(total));
                continue;
            }
            sums = reinterpret_cast<const int16_t*>(row);
        }
        mixes[mix_count++] = ChannelBlock{item.channel, item.gains, sums};
    }
    return mix_channel_group(*b.table, mixes, mix_count, n, into, mode);
}

}  // namespace

// Voice tags, channel kinds and pans cannot change during a call, so the busy
// voices, the NES channels and their pan gains are found once.
void render_nes(NesApu& apu, uint32_t frames, StereoFrame* out, ChannelTable& table, WorkerPool* pool,
                MixScratch* scratch) {
    if (frames == 0) return;

    ChannelVoices voices[kChannels];
    for (ChannelVoices& cv : voices) {
        cv.pulse_count = 0;
        cv.noise_count = 0;
        cv.triangle = false;
    }
    for (uint32_t i = 0; i < apu.pulse_voices; ++i) {
        if (apu.pulse[i].tag == 0) continue;
        ChannelVoices& cv = voices[owner(apu.pulse[i].tag)];
        cv.pulse[cv.pulse_count++] = static_cast<uint8_t>(i);
    }
    for (uint32_t i = 0; i < apu.noise_voices; ++i) {
        if (apu.noise[i].tag == 0) continue;
        ChannelVoices& cv = voices[owner(apu.noise[i].tag)];
        cv.noise[cv.noise_count++] = static_cast<uint8_t>(i);
    }
    if (table.setup.TRIANGLE_PART != -1 && apu.triangle.tag != 0) voices[owner(apu.triangle.tag)].triangle = true;

    Item channels[kChannels];
    int channel_count = 0;
    for (int c = 0; c < kChannels; ++c) {
        const ChannelVoices& cv = voices[c];
        Item item;
        item.channel = static_cast<uint8_t>(c);
        item.voiced = cv.pulse_count != 0 || cv.noise_count != 0 || cv.triangle;
        item.nes = is_nes_channel(table.channels[c].synth_kind);
        item.gains = item.nes ? channel_gains(table, c) : PanGains{0, 0};
        if (item.voiced || item.nes) channels[channel_count++] = item;
    }

    Block b;
    b.apu = &apu;
    b.table = &table;
    b.voices = voices;
    for (uint32_t done = 0; done < frames; done += kBlockFrames) {
        b.frames = std::min(kBlockFrames, frames - done);
        // An NES channel without voices whose filter is at rest stays at rest.
        int count = 0;
        for (int k = 0; k < channel_count; ++k) {
            const Item& item = channels[k];
            if (!item.voiced && filter_at_rest(table.channels[item.channel])) {
                table.channels[item.channel].frame_sum = 0;
                continue;
            }
            b.items[count++] = item;
        }
        run_channel_groups(count, b.frames, out + done, pool, scratch, render_group, &b);
    }
}
