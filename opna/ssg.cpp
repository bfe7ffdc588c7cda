// SSG voices: square tone, 17-bit noise register, software or hardware
// volume envelope, and the 16-step logarithmic DAC.
#include <cstdint>

#include "core/common.h"
#include "opna/fm_apu.h"
#include "opna/render_fm.h"
#include "opna/ssg_envelope.h"

namespace {

constexpr uint32_t kNoiseSeed = 0x1BE56;   // 114262

// Hardware shape -> starting direction, hold flag and level taken at the first
// ramp end, and whether the direction alternates. Shape 0 selects the software
// envelope instead.
struct HwShape {
    uint8_t rising;
    uint8_t next_hold;
    uint8_t next_level;
    uint8_t alternate;
};
constexpr HwShape kHwShapes[16] = {
    {0, 0, 0, 0},    // 0: software envelope
    {0, 1, 0, 0},    // 1: fall, then 0
    {0, 1, 0, 0},    // 2: fall, then 0
    {0, 1, 0, 0},    // 3: fall, then 0
    {1, 1, 0, 0},    // 4: rise, then 0
    {1, 1, 0, 0},    // 5: rise, then 0
    {1, 1, 0, 0},    // 6: rise, then 0
    {1, 1, 0, 0},    // 7: rise, then 0
    {0, 0, 15, 0},   // 8: repeated falls
    {0, 1, 0, 0},    // 9: fall, then 0
    {0, 0, 0, 1},    // 10: fall, rise, fall, ...
    {0, 1, 15, 0},   // 11: fall, then 15
    {1, 0, 0, 0},    // 12: repeated rises
    {1, 1, 15, 0},   // 13: rise, then 15
    {1, 0, 15, 1},   // 14: rise, fall, rise, ...
    {1, 1, 0, 0},    // 15: rise, then 0
};

void free_voice(FmApu& fm, SsgVoice& v) {
    v.next_high_length = 0;
    v.next_period = 0;
    v.tag = 0;
    fm.ssg_active = static_cast<uint8_t>(fm.ssg_active - 1);
}

void note_on(FmApu& fm, uint8_t channel, const ChannelTable& table, const SsgEnvelope& record, uint8_t note,
             uint8_t velocity) {
    const ChannelState& state = table.channels[channel & 15];
    const uint16_t tag = voice_tag(channel, note & 0x7F);

    // A monophonic channel gives up its first sounding voice.
    if (state.polyphonic == 0) {
        for (int i = 0; i < kSsgVoices; ++i) {
            SsgVoice& v = fm.ssg_voices[i];
            if (v.tag != 0 && (v.tag >> 8) == channel) {
                free_voice(fm, v);
                v.hw_next_level = 0;
                v.hw_next_rising = 0;
                v.hw_next_hold = 0;
                break;
            }
        }
    }

    SsgVoice* voice = nullptr;
    for (int i = 0; i < kSsgVoices; ++i) {
        if (fm.ssg_voices[i].tag == 0) {
            voice = &fm.ssg_voices[i];
            break;
        }
    }
    if (voice == nullptr) return;
    SsgVoice& v = *voice;

    v.velocity = velocity;
    v.tag = tag;
    // phase, period and high_length stay: a reused voice finishes its period first.
    const uint32_t period = trunc_u32(fm.sample_rate / bent_note_frequency(state, note & 0x7F));
    v.next_period = period;
    v.next_high_length = period >> 1;

    const uint8_t mode = record.bytes.peek(kSsgModeOffset);
    v.mixer = mode == 0 ? 1 : mode == 1 ? 2 : mode == 2 ? 3 : 0;

    v.sw_countdown = 0;
    v.sw_step = record.bytes.window(kSsgStepsOffset, record.bytes.left());
    v.sw_level = velocity;
    v.noise_lfsr = kNoiseSeed;
    v.noise_phase = 0;

    const uint8_t noise = record.bytes.peek(kSsgNoiseOffset);
    if (noise != 0) {
        v.noise_period = trunc_u32(noise / 125000.0 * fm.sample_rate);
    } else {
        v.mixer = (mode == 0 || mode == 2) ? 1 : 0;
    }

    v.hw_envelope_on = 1;
    v.sw_envelope_on = 0;
    const uint16_t h = record.bytes.peek_u16le(kSsgPeriodOffset);
    if (h != 0) {
        v.hw_period = trunc_u16(h * 0.000128 * fm.sample_rate);
    } else {
        v.hw_envelope_on = 0;
        v.sw_envelope_on = 1;
    }

    v.envelope_frames = 0;
    v.hw_hold = 0;
    v.hw_alternate = 0;

    const uint8_t shape = record.bytes.peek(kSsgShapeOffset) & 15;
    if (shape == 0) {
        v.sw_envelope_on = 1;
    } else {
        const HwShape& s = kHwShapes[shape];
        v.hw_rising = s.rising;
        v.hw_next_hold = s.next_hold;
        v.hw_next_level = s.next_level;
        v.hw_alternate = s.alternate;
    }
    v.hw_next_rising = v.hw_rising;

    fm.ssg_active = static_cast<uint8_t>(fm.ssg_active + 1);
    if (fm.ssg_active > fm.ssg_peak) fm.ssg_peak = fm.ssg_active;
}

// One frame of the software envelope; returns its level.
uint8_t software_level(SsgVoice& v, uint32_t sample_rate) {
    if (v.sw_countdown != 0) {
        v.sw_countdown = static_cast<int32_t>(static_cast<uint32_t>(v.sw_countdown) - 1u);
        return v.sw_level;
    }
    // The record's end counts as its terminator; so does a level byte whose
    // duration byte is missing.
    if (!v.sw_step.has(kSsgStepSize)) return v.sw_level;
    const uint8_t change = v.sw_step.peek(0);
    if (ends_ssg_steps(change)) return v.sw_level;

    // The sum is taken as 8 bits, so a rise of 113 or more lands at 128+ and
    // gives 0 rather than 15; deliberate.
    const uint8_t t = static_cast<uint8_t>(v.sw_level + static_cast<int8_t>(change));
    v.sw_level = t >= 128 ? 0 : (t < 15 ? t : 15);
    const uint32_t d = static_cast<uint32_t>(v.sw_step.peek(1)) * sample_rate * 20u / 1000u;
    v.sw_step.skip(kSsgStepSize);
    v.sw_countdown = d > 0 ? static_cast<int32_t>(d - 1) : 0;
    return v.sw_level;
}

// One frame of the hardware envelope; returns its level.
uint8_t hardware_level(SsgVoice& v) {
    if (v.hw_hold == 0) {
        // A period that came out as 0 frames runs as the shortest ramp, 1 frame.
        const uint32_t period = v.hw_period != 0 ? v.hw_period : 1u;
        const uint32_t f = v.envelope_frames % period;
        uint32_t g = f * 15u / period;
        if (v.hw_rising == 0) g = 15u - g;
        v.hw_level = static_cast<uint8_t>(g);
        if (f == 0) {
            if (v.hw_alternate != 0) {
                v.hw_next_level = static_cast<uint8_t>(g);
                v.hw_next_rising = static_cast<uint8_t>(1 - v.hw_rising);
            }
            v.hw_level = v.hw_next_level;
            v.hw_rising = v.hw_next_rising;
            v.hw_hold = v.hw_next_hold;
        }
    }
    return v.hw_level;
}

}  // namespace

void ssg_note(FmApu& fm, uint8_t channel, const ChannelTable& table, const SsgEnvelope* record, uint8_t note,
              uint8_t velocity) {
    if (velocity != 0) {
        if (record != nullptr) note_on(fm, channel, table, *record, note, velocity);
        return;
    }
    const uint16_t tag = voice_tag(channel, note & 0x7F);
    for (int i = 0; i < kSsgVoices; ++i) {
        SsgVoice& v = fm.ssg_voices[i];
        if (v.tag == tag) {
            free_voice(fm, v);
            return;
        }
    }
}

void render_ssg_frame(FmApu& fm, ChannelTable& table) {
    for (int n = 0; n < kSsgVoices; ++n) {
        SsgVoice& v = fm.ssg_voices[n];
        if (v.tag == 0) continue;

        v.envelope_frames += 1;

        uint32_t b = 0;
        if (v.mixer & 1) {
            b = v.phase < v.high_length ? 1 : 0;
            v.phase += 1;
            if (v.phase >= v.period) {
                v.high_length = v.next_high_length;
                v.period = v.next_period;
                v.phase = 0;
            }
        }
        if (v.mixer & 2) {
            b += v.noise_lfsr & 1;
            v.noise_phase += 1;
            if (v.noise_phase >= v.noise_period) {
                v.noise_lfsr >>= 1;
                if ((v.noise_lfsr & 1) == ((v.noise_lfsr >> 3) & 1)) v.noise_lfsr |= 0x10000;
                v.noise_phase = 0;
            }
        }

        uint32_t m = 0;
        if (v.sw_envelope_on != 0) {
            m = software_level(v, fm.sample_rate);
        } else if (v.hw_envelope_on != 0) {
            m = hardware_level(v);
        }

        uint32_t i = static_cast<uint16_t>(b * m);
        if (v.mixer == 3) i >>= 1;
        i &= 15;

        ChannelState& ch = table.channels[(v.tag >> 8) & 15];
        const double out = static_cast<double>(fm.ssg_dac[i]) * v.velocity / 15 / 2.5;
        ch.frame_sum = add_i16(ch.frame_sum, trunc_i32(out));
    }
}
