// The FM renderer: four sine operators per voice with envelopes, phase
// modulation, operator-0 feedback and the shared LFO, summed into the owning
// channel, then the SSG voices and the channel mix of the FM-family channels.
//
// What no frame changes is computed once per render_fm call: per operator
// the frequency terms, the attack's log length and the constant envelope
// levels; per frame the LFO value, shared by every voice; per voice and frame
// the phase factor, the attack's log time and the amplitude-modulation
// factor, shared by its four operators. Each is the same expression in the
// same order as in the per-frame definition, so the samples do not change.
#include "opna/render_fm.h"

#include <algorithm>
#include <cmath>

#include "channel/mix.h"

namespace {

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

constexpr bool is_fm_family(SynthKind kind) {
    return kind == SynthKind::Fm || kind == SynthKind::FmDrums || kind == SynthKind::Ssg;
}

double limited(double level) { return std::min(std::max(level, 0.0), 1.0); }

// The voice's key code; fm_note keeps it within 0-31, the limit only guards
// the table lookup.
int key_code(const FmVoice& voice) { return std::min(4 * voice.block + voice.key_note_bits, 31); }

// An operator's values that stay fixed while no event arrives.
struct OperatorConstants {
    double base_frequency;     // frequency * multiple * DT2 ratio
    double pm_frequency;       // (2^(pm_depth_cents / 1200) - 1) * frequency
    double detune;             // DT1 amount in Hz
    double still_frequency;    // the operator frequency while the LFO output is 0
    double log_attack;         // ln(attack_samples + 1)
    double total_gain;         // 10^(TL / 20), limited
    double sustain_gain;       // 10^((SL + TL) / 20)
    uint8_t detune_row;        // DT1 & 3
    uint8_t subtract;          // DT1 bit 2
};

// A voice's values for the current frame, shared by its four operators.
struct VoiceFrame {
    double lfo;                // the LFO output of this frame
    double phase_per_hz;       // (t + phase_offset) * 2 pi / sample_rate
    double am_factor;          // 10^(lfo * am_depth_db / 20)
    bool am_scaled;            // false while that factor is exactly 1
    bool has_log_elapsed;
    double log_elapsed;        // ln(t + 1), taken when an attack first needs it
};

OperatorConstants operator_constants(const FmVoice& voice, const FmOperator& op, double pm_scale) {
    OperatorConstants c;
    const double mul = op.multiple == 0 ? 0.5 : op.multiple;
    // DT2 above 3 uses its low two bits, as the 2-bit register field would.
    c.base_frequency = voice.frequency * mul * dt2_ratio_table[op.detune2 & 3];
    c.pm_frequency = pm_scale * voice.frequency;
    c.detune_row = op.detune1 & 3;
    c.subtract = (op.detune1 & 4) ? 1 : 0;
    c.detune = c.detune_row ? dt1_table[c.detune_row - 1][key_code(voice)] : 0.0;
    c.still_frequency = c.base_frequency + c.pm_frequency * 0.0;
    if (c.detune_row) c.still_frequency = c.subtract ? c.still_frequency - c.detune : c.still_frequency + c.detune;
    c.log_attack = std::log(op.attack_samples + 1.0);
    c.total_gain = limited(std::pow(10.0, op.total_level_db / 20));
    c.sustain_gain = std::pow(10.0, (op.sustain_level_db + op.total_level_db) / 20);
    return c;
}

double pm_scale_of(const FmVoice& voice) { return std::pow(2.0, voice.pm_depth_cents / 1200) - 1; }

double lfo_of(const FmApu& fm) { return std::sin(fm.lfo_clock / static_cast<double>(fm.sample_rate) * fm.lfo_omega); }

VoiceFrame voice_frame(const FmApu& fm, const FmVoice& voice, double lfo) {
    VoiceFrame vf;
    vf.lfo = lfo;
    const double elapsed = static_cast<double>(static_cast<int64_t>(voice.sample_clock) + voice.phase_offset);
    vf.phase_per_hz = elapsed * kTwoPi / fm.sample_rate;
    const double am_exponent = lfo * voice.am_depth_db / 20;
    vf.am_scaled = am_exponent != 0;   // 10^0 is exactly 1: multiplying by it changes nothing
    vf.am_factor = vf.am_scaled ? std::pow(10.0, am_exponent) : 1.0;
    vf.has_log_elapsed = false;
    vf.log_elapsed = 0;
    return vf;
}

// A segment of zero frames (only at very low output rates) gives its end
// level: the total level for the attack, TL + SL for the decay, silence for
// a sustain fade and for the release.
[[gnu::always_inline]] inline double envelope(FmVoice& voice, int k, const OperatorConstants& c,
                                              VoiceFrame& vf) {
    FmOperator& op = voice.operators[k];
    const uint32_t t = voice.sample_clock;
    const double tl = op.total_level_db;
    const double sl = op.sustain_level_db;
    if (voice.voice_status & kStatusKeyOffBits) {
        op.envelope_state = EnvelopeState::Release;
        op.state_start = t;
    }
    switch (op.envelope_state) {
        case EnvelopeState::Attack: {
            if (op.attack_rate == 0) return 0.0;
            double level;
            if (op.attack_samples == 0) {
                level = c.total_gain;
            } else {
                if (!vf.has_log_elapsed) {
                    vf.log_elapsed = std::log(t + 1.0);
                    vf.has_log_elapsed = true;
                }
                level = limited(std::pow(10.0, ((tl + 96) * vf.log_elapsed / c.log_attack - 96) / 20));
            }
            if (t >= op.attack_samples) {
                op.envelope_state = EnvelopeState::Decay;
                op.state_start = t + 1;
            }
            op.envelope_level = level;
            return level;
        }
        case EnvelopeState::Decay: {
            const uint32_t d = t - op.state_start;
            double db;
            double level;
            if (op.decay_rate == 0) {
                db = tl;
                level = c.total_gain;
            } else if (op.decay_samples == 0) {
                db = tl + sl;
                level = limited(c.sustain_gain);
            } else {
                db = tl + std::max(0.0, static_cast<double>(d) / op.decay_samples) * sl;
                level = limited(std::pow(10.0, db / 20));
            }
            if (db < tl + sl || d >= op.decay_samples) {
                op.envelope_state = EnvelopeState::Sustain;
                op.state_start = t + 1;
            }
            op.envelope_level = level;
            return level;
        }
        case EnvelopeState::Sustain: {
            const double g = c.sustain_gain;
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
        case EnvelopeState::Release: {
            const uint32_t d = t - voice.release_start;
            if (d > op.release_samples) {
                voice.voice_status = static_cast<uint8_t>(voice.voice_status & ~carrier_bit(k));
                return 0.0;
            }
            if (op.release_samples == 0) return 0.0;
            return (1 - static_cast<double>(d) / op.release_samples) * op.envelope_level;
        }
        default:
            return 0.0;
    }
}

[[gnu::always_inline]] inline double operator_output(FmVoice& voice, int k, double m, const OperatorConstants& c,
                                                     VoiceFrame& vf) {
    FmOperator& op = voice.operators[k];
    double f;
    if (vf.lfo == 0) {
        f = c.still_frequency;
    } else {
        f = c.base_frequency + c.pm_frequency * vf.lfo;
        if (c.detune_row) f = c.subtract ? f - c.detune : f + c.detune;
    }
    const double angle = vf.phase_per_hz * f + m;
    const double s = std::sin(angle);
    const double e = envelope(voice, k, c, vf);
    // Feedback smoothing over two frames of the self-modulated wave.
    double result = (k == 0 && m != 0) ? (5 * s + op.previous_sine) * e / 6 : s * e;
    op.previous_sine = s;
    if (op.am_enable == 1 && vf.am_scaled) result = result * vf.am_factor;
    op.output = result;
    return result;
}

// One frame of the voice through its algorithm. Operators are evaluated in
// the order the wiring reads them, each exactly once.
double run_algorithm(FmVoice& v, double x0, const OperatorConstants (&c)[4], VoiceFrame& vf) {
    constexpr double M = kModulation;
    auto op = [&](int k, double m) { return operator_output(v, k, m, c[k], vf); };
    switch (v.algorithm) {
        case 1: {  // (op0 + op1) -> op2 -> op3
            const double a = op(0, x0);
            const double b = op(1, 0);
            return op(3, M * op(2, M * (a + b)));
        }
        case 2: {  // (op0 + (op1 -> op2)) -> op3
            const double a = op(0, x0);
            const double c2 = op(2, M * op(1, 0));
            return op(3, M * (a + c2));
        }
        case 3: {  // ((op0 -> op1) + op2) -> op3
            const double b = op(1, M * op(0, x0));
            const double c2 = op(2, 0);
            return op(3, M * (b + c2));
        }
        case 4: {  // (op0 -> op1) + (op2 -> op3)
            const double b = op(1, M * op(0, x0));
            const double d = op(3, M * op(2, 0));
            return (b + d) * 0.5;
        }
        case 5: {  // op0 -> (op1 + op2 + op3)
            const double n = M * op(0, x0);
            const double b = op(1, n);
            const double c2 = op(2, n);
            const double d = op(3, n);
            return (b + c2 + d) / 3;
        }
        case 6: {  // (op0 -> op1) + op2 + op3
            const double b = op(1, M * op(0, x0));
            const double c2 = op(2, 0);
            const double d = op(3, 0);
            return (b + c2 + d) / 3;
        }
        case 7: {  // op0 + op1 + op2 + op3
            const double a = op(0, x0);
            const double b = op(1, 0);
            const double c2 = op(2, 0);
            const double d = op(3, 0);
            return (a + b + c2 + d) * 0.25;
        }
        default: {  // 0 and anything above 7: op0 -> op1 -> op2 -> op3
            const double a = op(0, x0);
            const double b = op(1, M * a);
            const double c2 = op(2, M * b);
            return op(3, M * c2);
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

void render_fm(FmApu& fm, uint32_t count, StereoFrame* out, ChannelTable& table, WorkerPool* /*pool*/) {
    if (count == 0) return;
    // Voices are neither taken nor retuned inside a call, only freed, so the
    // busy list and the operators' constants hold for the whole call.
    OperatorConstants constants[kFmSlots][4];
    uint8_t busy[kFmSlots];
    int busy_count = 0;
    for (int s = 0; s < kFmSlots; ++s) {
        const FmVoice& v = fm.fm_voices[s];
        if (v.tag == 0) continue;
        const double pm_scale = pm_scale_of(v);
        for (int k = 0; k < 4; ++k) constants[s][k] = operator_constants(v, v.operators[k], pm_scale);
        busy[busy_count++] = static_cast<uint8_t>(s);
    }
    // Nor do the channels' kinds and pans change inside a call.
    int mixed[kChannels];
    PanGains gains[kChannels];
    int mixed_count = 0;
    for (int c = 0; c < kChannels; ++c) {
        if (!is_fm_family(table.channels[c].synth_kind)) continue;
        gains[mixed_count] = pan_gains(table.channels[c]);
        mixed[mixed_count++] = c;
    }

    // With no FM voice, no SSG voice and no FM-family channel a frame does
    // nothing but advance the LFO clock.
    bool ssg_busy = false;
    for (int n = 0; n < kSsgVoices && !ssg_busy; ++n) ssg_busy = fm.ssg_voices[n].tag != 0;
    if (busy_count == 0 && mixed_count == 0 && !ssg_busy) {
        fm.lfo_clock += count;
        return;
    }

    for (uint32_t i = 0; i < count; ++i) {
        for (int j = 0; j < mixed_count; ++j) table.channels[mixed[j]].frame_sum = 0;

        const double lfo = lfo_of(fm);
        for (int j = 0; j < busy_count; ++j) {
            const int s = busy[j];
            FmVoice& v = fm.fm_voices[s];
            if (v.tag == 0) continue;
            VoiceFrame vf = voice_frame(fm, v, lfo);
            const double x0 = v.operators[0].output * v.feedback_scale;
            const double y = run_algorithm(v, x0, constants[s], vf);
            ChannelState& owner = table.channels[(v.tag >> 8) & 15];
            owner.frame_sum = add_i16(owner.frame_sum, trunc_i32(y * 255 * v.output_velocity / 127));
            if (v.voice_status & kStatusCarrierBits)
                ++v.sample_clock;
            else
                free_slot(fm, v);
        }
        ++fm.lfo_clock;

        render_ssg_frame(fm, table);

        for (int j = 0; j < mixed_count; ++j) mix_channel_frame(table, mixed[j], out[i], gains[j]);
    }
}
