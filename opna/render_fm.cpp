// The FM renderer: four sine operators per voice with envelopes, phase
// modulation, operator-0 feedback and the shared LFO, summed into the owning
// channel, then the SSG voices and the channel mix of the FM-family channels.
#include "opna/render_fm.h"

#include <algorithm>
#include <cmath>

#include "nes/mix.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2 * kPi;
// Phase modulation index: a modulator's output times this is added to the
// phase of the operator it feeds.
constexpr double kModulation = 4 * kPi;

// Coarse detune ratios by DT2 0-3.
constexpr double dt2_ratio_table[4] = {1.0, 1.41, 1.57, 1.73};

// Fine detune in Hz for an 8 MHz master clock; rows DT1 & 3 = 1, 2, 3, columns
// by key code 0-31.
constexpr double dt1_table[3][32] = {
    {0, 0, 0, 0, 0.053, 0.053, 0.053, 0.053, 0.053, 0.053, 0.053, 0.053, 0.106, 0.106, 0.106, 0.106,
     0.106, 0.159, 0.159, 0.159, 0.212, 0.212, 0.212, 0.264, 0.264, 0.317, 0.317, 0.370, 0.423, 0.423, 0.423, 0.423},
    {0.053, 0.053, 0.053, 0.053, 0.106, 0.106, 0.106, 0.106, 0.106, 0.159, 0.159, 0.159, 0.212, 0.212, 0.212, 0.264,
     0.264, 0.317, 0.317, 0.370, 0.423, 0.423, 0.476, 0.529, 0.582, 0.635, 0.688, 0.741, 0.846, 0.846, 0.846, 0.846},
    {0.106, 0.106, 0.106, 0.106, 0.106, 0.159, 0.159, 0.159, 0.212, 0.212, 0.212, 0.264, 0.264, 0.317, 0.317, 0.370,
     0.423, 0.423, 0.476, 0.529, 0.582, 0.635, 0.688, 0.741, 0.846, 0.899, 1.005, 1.058, 1.164, 1.164, 1.164, 1.164},
};

constexpr bool is_fm_family(uint32_t kind) { return kind == Fm || kind == FmDrums || kind == Ssg; }

double limited(double level) { return std::min(std::max(level, 0.0), 1.0); }

// The voice's key code; fm_note keeps it within 0-31, the limit only guards
// the table lookup.
int key_code(const FmVoice& voice) { return std::min(4 * voice.block + voice.key_note_bits, 31); }

// One frame of the voice through its algorithm. Operators are evaluated in
// the order the wiring reads them, each exactly once.
double run_algorithm(FmApu& fm, FmVoice& v, double x0) {
    constexpr double M = kModulation;
    switch (v.algorithm) {
        case 1: {  // (op0 + op1) -> op2 -> op3
            const double a = fm_operator_output(fm, v, 0, x0);
            const double b = fm_operator_output(fm, v, 1, 0);
            return fm_operator_output(fm, v, 3, M * fm_operator_output(fm, v, 2, M * (a + b)));
        }
        case 2: {  // (op0 + (op1 -> op2)) -> op3
            const double a = fm_operator_output(fm, v, 0, x0);
            const double c = fm_operator_output(fm, v, 2, M * fm_operator_output(fm, v, 1, 0));
            return fm_operator_output(fm, v, 3, M * (a + c));
        }
        case 3: {  // ((op0 -> op1) + op2) -> op3
            const double b = fm_operator_output(fm, v, 1, M * fm_operator_output(fm, v, 0, x0));
            const double c = fm_operator_output(fm, v, 2, 0);
            return fm_operator_output(fm, v, 3, M * (b + c));
        }
        case 4: {  // (op0 -> op1) + (op2 -> op3)
            const double b = fm_operator_output(fm, v, 1, M * fm_operator_output(fm, v, 0, x0));
            const double d = fm_operator_output(fm, v, 3, M * fm_operator_output(fm, v, 2, 0));
            return (b + d) * 0.5;
        }
        case 5: {  // op0 -> (op1 + op2 + op3)
            const double n = M * fm_operator_output(fm, v, 0, x0);
            const double b = fm_operator_output(fm, v, 1, n);
            const double c = fm_operator_output(fm, v, 2, n);
            const double d = fm_operator_output(fm, v, 3, n);
            return (b + c + d) / 3;
        }
        case 6: {  // (op0 -> op1) + op2 + op3
            const double b = fm_operator_output(fm, v, 1, M * fm_operator_output(fm, v, 0, x0));
            const double c = fm_operator_output(fm, v, 2, 0);
            const double d = fm_operator_output(fm, v, 3, 0);
            return (b + c + d) / 3;
        }
        case 7: {  // op0 + op1 + op2 + op3
            const double a = fm_operator_output(fm, v, 0, x0);
            const double b = fm_operator_output(fm, v, 1, 0);
            const double c = fm_operator_output(fm, v, 2, 0);
            const double d = fm_operator_output(fm, v, 3, 0);
            return (a + b + c + d) * 0.25;
        }
        default: {  // 0 and anything above 7: op0 -> op1 -> op2 -> op3
            const double a = fm_operator_output(fm, v, 0, x0);
            const double b = fm_operator_output(fm, v, 1, M * a);
            const double c = fm_operator_output(fm, v, 2, M * b);
            return fm_operator_output(fm, v, 3, M * c);
        }
    }
}

// The slot's owner is done: back to the free pool.
void free_slot(FmApu& fm, FmVoice& v) {
    v.output_velocity = 0;
    v.voice_status = 0;
    v.release_start = 0;
    v.sample_clock = 0;
    v.phase_offset = 0;
    v.tag = 0;
    fm.fm_active = static_cast<uint8_t>(fm.fm_active - 1);
}

}  // namespace

void render_fm(FmApu& fm, uint32_t count, StereoFrame* out, ChannelTable& table) {
    for (uint32_t i = 0; i < count; ++i) {
        for (int c = 0; c < kChannels; ++c)
            if (is_fm_family(table.channels[c].synth_kind)) table.channels[c].frame_sum = 0;

        for (int s = 0; s < kFmSlots; ++s) {
            FmVoice& v = fm.fm_voices[s];
            if (v.tag == 0) continue;
            const double x0 = v.operators[0].output * v.feedback_scale;
            const double y = run_algorithm(fm, v, x0);
            ChannelState& owner = table.channels[(v.tag >> 8) & 15];
            owner.frame_sum = add_i16(owner.frame_sum, trunc_i32(y * 255 * v.output_velocity / 127));
            if (v.voice_status & 0xF0)
                ++v.sample_clock;
            else
                free_slot(fm, v);
        }
        ++fm.lfo_clock;

        render_ssg_frame(fm, table);

        for (int c = 0; c < kChannels; ++c)
            if (is_fm_family(table.channels[c].synth_kind)) mix_channel_frame(table, c, out[i]);
    }
}

double fm_operator_output(FmApu& fm, FmVoice& voice, int k, double m) {
    FmOperator& op = voice.operators[k];
    const double lfo = std::sin(fm.lfo_clock / static_cast<double>(fm.sample_rate) * fm.lfo_omega);
    const double mul = op.multiple == 0 ? 0.5 : op.multiple;
    // DT2 above 3 uses its low two bits, as the 2-bit register field would.
    double f = voice.frequency * mul * dt2_ratio_table[op.detune2 & 3] +
               (std::pow(2.0, voice.pm_depth_cents / 1200) - 1) * voice.frequency * lfo;
    if (op.detune1 & 3) {
        const double d = dt1_table[(op.detune1 & 3) - 1][key_code(voice)];
        f = (op.detune1 & 4) ? f - d : f + d;
    }
    const double elapsed = static_cast<double>(static_cast<int64_t>(voice.sample_clock) + voice.phase_offset);
    const double angle = elapsed * kTwoPi / fm.sample_rate * f + m;
    const double s = std::sin(angle);
    const double e = fm_envelope(fm, voice, k);
    // Feedback smoothing over two frames of the self-modulated wave.
    double result = (k == 0 && m != 0) ? (5 * s + op.previous_sine) * e / 6 : s * e;
    op.previous_sine = s;
    if (op.am_enable == 1) result = result * std::pow(10.0, lfo * voice.am_depth_db / 20);
    op.output = result;
    return result;
}

// A segment of zero frames (only at very low output rates) gives its end
// level: the total level for the attack, TL + SL for the decay, silence for
// a sustain fade and for the release.
double fm_envelope(FmApu&, FmVoice& voice, int k) {
    FmOperator& op = voice.operators[k];
    const uint32_t t = voice.sample_clock;
    const double tl = op.total_level_db;
    const double sl = op.sustain_level_db;
    if (voice.voice_status & 0x0F) {
        op.envelope_state = Release;
        op.state_start = t;
    }
    switch (op.envelope_state) {
        case Attack: {
            if (op.attack_rate == 0) return 0.0;
            double level;
            if (op.attack_samples == 0)
                level = limited(std::pow(10.0, tl / 20));
            else
                level = limited(std::pow(
                    10.0, ((tl + 96) * std::log(t + 1.0) / std::log(op.attack_samples + 1.0) - 96) / 20));
            if (t >= op.attack_samples) {
                op.envelope_state = Decay;
                op.state_start = t + 1;
            }
            op.envelope_level = level;
            return level;
        }
        case Decay: {
            const uint32_t d = t - op.state_start;
            double db = tl;
            if (op.decay_rate != 0)
                db = op.decay_samples == 0 ? tl + sl
                                           : tl + std::max(0.0, static_cast<double>(d) / op.decay_samples) * sl;
            if (db < tl + sl || d >= op.decay_samples) {
                op.envelope_state = Sustain;
                op.state_start = t + 1;
            }
            const double level = limited(std::pow(10.0, db / 20));
            op.envelope_level = level;
            return level;
        }
        case Sustain: {
            const double g = std::pow(10.0, (sl + tl) / 20);
            double level;
            if (op.sustain_rate == 0)
                level = limited(g);
            else if (op.sustain_samples == 0)
                level = 0.0;
            else
                level = std::max(0.0, 1 - static_cast<double>(t - op.state_start) / op.sustain_samples) * g;
            op.envelope_level = level;
            return level;
        }
        case Release: {
            const uint32_t d = t - voice.release_start;
            if (d > op.release_samples) {
                voice.voice_status = static_cast<uint8_t>(voice.voice_status & ~(0x10 << k));
                return 0.0;
            }
            if (op.release_samples == 0) return 0.0;
            return (1 - static_cast<double>(d) / op.release_samples) * op.envelope_level;
        }
        default:
            return 0.0;
    }
}
