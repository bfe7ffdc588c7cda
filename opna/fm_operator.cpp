#include "opna/fm_operator.h"

#include <algorithm>
#include <bit>

#include "core/common.h"
#include "core/cr_math.h"
#include "opna/fm_algorithm.h"
#include "opna/fm_feedback_lanes.h"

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

double limited(double level) { return std::min(std::max(level, 0.0), 1.0); }

// The voice's key code; fm_note keeps it within 0-31, the limit only guards
// the table lookup.
int key_code(const FmVoice& voice) { return std::min(4 * voice.block + voice.key_note_bits, 31); }

// The voice renders chunks of up to this many frames operator by operator
// (run_chunk): every operator is a function of its own state, of the frame
// and of the lower operators' outputs of the same frame, so a chunk gives
// the values, in the same order of operations, that frame after frame gives.
// Each operator's phases of a chunk go through the batch sine together.
constexpr uint32_t kChunkFrames = 64;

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
    c.log_attack = cr_log(op.attack_samples + 1.0);
    c.total_gain = limited(cr_exp10(op.total_level_db / 20));
    c.sustain_gain = cr_exp10((op.sustain_level_db + op.total_level_db) / 20);
    return c;
}

// Frame `t` (the voice's sample_clock then) of the voice.
VoiceFrame voice_frame(uint32_t sample_rate, const FmVoice& voice, uint32_t t, double lfo) {
    VoiceFrame vf;
    vf.lfo = lfo;
    const double elapsed = static_cast<double>(static_cast<int64_t>(t) + voice.phase_offset);
    vf.phase_per_hz = elapsed * kTwoPi / sample_rate;
    const double am_exponent = lfo * voice.am_depth_db / 20;
    vf.am_scaled = am_exponent != 0;   // 10^0 is exactly 1: multiplying by it changes nothing
    vf.am_factor = vf.am_scaled ? cr_exp10(am_exponent) : 1.0;
    vf.has_log_elapsed = false;
    vf.log_elapsed = 0;
    return vf;
}

// Operator k's envelope at frame t (the voice's sample_clock then). A
// segment of zero frames (only at very low output rates) gives its end level:
// the total level for the attack, TL + SL for the decay, silence for a
// sustain fade and for the release.
[[gnu::always_inline]] inline double envelope(FmVoice& voice, int k, const OperatorConstants& c, VoiceFrame& vf,
                                              uint32_t t) {
    FmOperator& op = voice.operators[k];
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
                    vf.log_elapsed = cr_log(t + 1.0);
                    vf.has_log_elapsed = true;
                }
                level = limited(cr_exp10(((tl + 96) * vf.log_elapsed / c.log_attack - 96) / 20));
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
                level = limited(cr_exp10(db / 20));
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

// Operator k's envelope levels e[j] at frames t0 + j for j < n, as envelope()
// frame after frame gives them; the decay's powers of ten of the frames
// before the sustain begins through the batch form.
[[gnu::always_inline]] inline void envelope_levels(FmVoice& voice, int k, const OperatorConstants& c,
                                                   VoiceFrame* vf, uint32_t t0, uint32_t n, double* e) {
    FmOperator& op = voice.operators[k];
    uint32_t j = 0;
    if (!(voice.voice_status & kStatusKeyOffBits) && op.envelope_state == EnvelopeState::Decay &&
        op.decay_rate != 0 && op.decay_samples != 0) {
        const double tl = op.total_level_db;
        const double sl = op.sustain_level_db;
        double exponent[kChunkFrames];
        while (j < n) {
            const uint32_t t = t0 + j;
            const uint32_t d = t - op.state_start;
            const double db = tl + std::max(0.0, static_cast<double>(d) / op.decay_samples) * sl;
            exponent[j++] = db / 20;
            if (db < tl + sl || d >= op.decay_samples) {
                op.envelope_state = EnvelopeState::Sustain;
                op.state_start = t + 1;
                break;
            }
        }
        cr_exp10_n(exponent, e, j);
        for (uint32_t i = 0; i < j; ++i) e[i] = limited(e[i]);
        if (j > 0) op.envelope_level = e[j - 1];
    }
    for (; j < n; ++j) e[j] = envelope(voice, k, c, vf[j], t0 + j);
}

// The phase of an operator for this frame before its modulation is added.
template <bool Still>
[[gnu::always_inline]] inline double operator_phase(const OperatorConstants& c, const VoiceFrame& vf) {
    double f;
    if (Still || vf.lfo == 0) {
        f = c.still_frequency;
    } else {
        f = c.base_frequency + c.pm_frequency * vf.lfo;
        if (c.detune_row) f = c.subtract ? f - c.detune : f + c.detune;
    }
    return vf.phase_per_hz * f;
}

// The phase of an operator for this frame; m is what is added to it.
template <bool Still>
[[gnu::always_inline]] inline double operator_angle(double m, const OperatorConstants& c, const VoiceFrame& vf) {
    return operator_phase<Still>(c, vf) + m;
}

// Operator k's output from s, the sine of its phase, m and e, its envelope
// level for the frame.
[[gnu::always_inline]] inline double operator_result(FmOperator& op, int k, double m, double s, double e,
                                                     const VoiceFrame& vf) {
    // Feedback smoothing over two frames of the self-modulated wave.
    double result = (k == 0 && m != 0) ? (5 * s + op.previous_sine) * e / 6 : s * e;
    op.previous_sine = s;
    if (op.am_enable == 1 && vf.am_scaled) result = result * vf.am_factor;
    op.output = result;
    return result;
}

// Operator k's output at frame t, from s, the sine of its phase, and m.
[[gnu::always_inline]] inline double operator_output(FmVoice& voice, int k, double m, double s,
                                                     const OperatorConstants& c, VoiceFrame& vf, uint32_t t) {
    const double e = envelope(voice, k, c, vf, t);
    return operator_result(voice.operators[k], k, m, s, e, vf);
}

// The outputs of the operators in Mask added in index order, onto `sum`.
template <unsigned Mask>
[[gnu::always_inline]] inline double add_outputs(double sum, const double (&y)[4]) {
    if constexpr (Mask == 0) {
        return sum;
    } else {
        return add_outputs<Mask & (Mask - 1)>(sum + y[std::countr_zero(Mask)], y);
    }
}

// The outputs of the operators in Mask (not empty) added in index order.
template <unsigned Mask>
[[gnu::always_inline]] inline double sum_outputs(const double (&y)[4]) {
    return add_outputs<Mask & (Mask - 1)>(y[std::countr_zero(Mask)], y);
}

// What is added to the phase of operator K (above 0) of algorithm A: its
// modulators' outputs y of the same frame, or nothing.
template <int A, int K>
[[gnu::always_inline]] inline double modulation(const double (&y)[4]) {
    constexpr unsigned from = kFmAlgorithms[A].modulators[K];
    if constexpr (from != 0)
        return kModulation * sum_outputs<from>(y);
    else
        return 0;
}

// The voice's output for a frame: the mean of algorithm A's carriers.
template <int A>
[[gnu::always_inline]] inline double mix_carriers(const double (&y)[4]) {
    constexpr unsigned heard = kFmAlgorithms[A].carriers;
    const double sum = sum_outputs<heard>(y);
    if constexpr (std::popcount(heard) == 2)
        return sum * 0.5;
    else if constexpr (std::popcount(heard) == 3)
        return sum / 3;
    else if constexpr (std::popcount(heard) == 4)
        return sum * 0.25;
    else
        return sum;
}

// One frame of the voice through algorithm A, each operator evaluated once,
// in index order; operator 0 is fed by its own feedback x0. Still: the LFO
// output is known to be 0 for the whole run.
template <int A, bool Still>
[[gnu::always_inline]] inline double run_algorithm(FmVoice& v, double x0, const VoiceConstants& c,
                                                   VoiceFrame& vf) {
    const uint32_t t = v.sample_clock;
    double y[4];
    y[0] = operator_output(v, 0, x0, cr_sin(operator_angle<Still>(x0, c.op[0], vf)), c.op[0], vf, t);
    const double m1 = modulation<A, 1>(y);
    y[1] = operator_output(v, 1, m1, cr_sin(operator_angle<Still>(m1, c.op[1], vf)), c.op[1], vf, t);
    const double m2 = modulation<A, 2>(y);
    y[2] = operator_output(v, 2, m2, cr_sin(operator_angle<Still>(m2, c.op[2], vf)), c.op[2], vf, t);
    const double m3 = modulation<A, 3>(y);
    y[3] = operator_output(v, 3, m3, cr_sin(operator_angle<Still>(m3, c.op[3], vf)), c.op[3], vf, t);
    return mix_carriers<A>(y);
}


// Operator K of algorithm A for the n frames of a chunk from frame t0, after
// the operators below it (y[j]: frame j's outputs); operator 0 only without
// feedback.
template <int A, bool Still, int K>
[[gnu::always_inline]] inline void run_chunk_operator(FmVoice& v, const VoiceConstants& c, VoiceFrame* vf,
                                                      uint32_t t0, uint32_t n, double (*y)[4]) {
    const OperatorConstants& oc = c.op[K];
    double m[kChunkFrames];
    double angle[kChunkFrames];
    double sine[kChunkFrames];
    double e[kChunkFrames];
    if constexpr (K == 0) {
        // Without feedback x0 is the last output times 0, +-0 for every
        // finite output: the phases are taken with +0, and a phase that
        // comes out otherwise gets its own sine.
        for (uint32_t j = 0; j < n; ++j) angle[j] = operator_angle<Still>(0.0, oc, vf[j]);
        cr_sin_n(angle, sine, n);
        envelope_levels(v, 0, oc, vf, t0, n, e);
        for (uint32_t j = 0; j < n; ++j) {
            const double x0 = v.operators[0].output * v.feedback_scale;
            const double a = operator_angle<Still>(x0, oc, vf[j]);
            const double s = __builtin_bit_cast(uint64_t, a) == __builtin_bit_cast(uint64_t, angle[j]) ? sine[j] : cr_sin(a);
            y[j][0] = operator_result(v.operators[0], 0, x0, s, e[j], vf[j]);
        }
    } else {
        for (uint32_t j = 0; j < n; ++j) {
            m[j] = modulation<A, K>(y[j]);
            angle[j] = operator_angle<Still>(m[j], oc, vf[j]);
        }
        cr_sin_n(angle, sine, n);
        envelope_levels(v, K, oc, vf, t0, n, e);
        for (uint32_t j = 0; j < n; ++j) y[j][K] = operator_result(v.operators[K], K, m[j], sine[j], e[j], vf[j]);
    }
}

// Operator k (1 to 3) of algorithm A for n frames, as run_chunk_operator.
template <int A, bool Still>
[[gnu::always_inline]] inline void run_upper_operator(int k, FmVoice& v, const VoiceConstants& c, VoiceFrame* vf,
                                                      uint32_t t0, uint32_t n, double (*y)[4]) {
    if (k == 1)
        run_chunk_operator<A, Still, 1>(v, c, vf, t0, n, y);
    else if (k == 2)
        run_chunk_operator<A, Still, 2>(v, c, vf, t0, n, y);
    else
        run_chunk_operator<A, Still, 3>(v, c, vf, t0, n, y);
}

// The operators of a chunk when operator 0 has feedback. Its frames go one
// by one, each sine waiting for the one before; between them the operators
// above it work through the group of kGroup frames before (one operator
// after each of the group's first three frames), so that the processor can
// run both at once. The frames left at the end follow, operator by operator.
template <int A, bool Still>
[[gnu::always_inline]] inline void run_chunk_feedback(FmVoice& v, const VoiceConstants& c, VoiceFrame* vf,
                                                      uint32_t t0, uint32_t n, double (*y)[4]) {
    constexpr uint32_t kGroup = 8;
    const OperatorConstants& oc = c.op[0];
    // The envelope takes no part in the chain (it reads and writes only its
    // own fields of the operator): its levels first.
    double e[kChunkFrames];
    envelope_levels(v, 0, oc, vf, t0, n, e);
    // Operator 0 in a copy of its own through the chain (nothing else reads
    // or writes it meanwhile), so that its output stays in a register.
    FmOperator op0 = v.operators[0];
    const double feedback = v.feedback_scale;
    uint32_t done[4] = {0, 0, 0, 0};   // frames done by operators 1-3
    for (uint32_t j = 0; j < n; ++j) {
        const double x0 = op0.output * feedback;
        y[j][0] = operator_result(op0, 0, x0, cr_sin(operator_angle<Still>(x0, oc, vf[j])), e[j], vf[j]);
        const uint32_t piece = j % kGroup;
        if (j >= kGroup && piece < 3) {
            const int k = static_cast<int>(piece) + 1;
            const uint32_t from = j - piece - kGroup;
            run_upper_operator<A, Still>(k, v, c, vf + from, t0 + from, kGroup, y + from);
            done[k] = from + kGroup;
        }
    }
    v.operators[0] = op0;
    for (int k = 1; k < 4; ++k)
        run_upper_operator<A, Still>(k, v, c, vf + done[k], t0 + done[k], n - done[k], y + done[k]);
}

// After the n frames of a chunk (y: their operators' outputs), when the
// voice still sounds: the outputs are written and the clock moves on. False
// when the last carrier fell silent inside the chunk; the voice's record is
// then past that frame and the caller puts it back.
template <int A>
[[gnu::always_inline]] inline bool commit_chunk(FmVoice& v, uint32_t n, const double (*y)[4], int16_t* out,
                                                double* levels) {
    if (!(v.voice_status & kStatusCarrierBits)) return false;
    for (uint32_t j = 0; j < n; ++j) {
        const double level = mix_carriers<A>(y[j]);
        if (levels != nullptr) levels[j] = level;
        if (out != nullptr) out[j] = wrap_i16(trunc_i32(level * 255 * v.output_velocity / 127));
    }
    v.sample_clock += n;
    return true;
}

// The n frames (at most kChunkFrames) of a chunk, as commit_chunk.
template <int A, bool Still>
[[gnu::always_inline]] inline bool run_chunk(FmVoice& v, const VoiceConstants& c, uint32_t rate,
                                             const double* lfo, uint32_t n, int16_t* out, double* levels) {
    const uint32_t t0 = v.sample_clock;
    VoiceFrame vf[kChunkFrames];
    for (uint32_t j = 0; j < n; ++j) vf[j] = voice_frame(rate, v, t0 + j, Still ? 0.0 : lfo[j]);
    double y[kChunkFrames][4];
    if (v.feedback_scale != 0) {
        run_chunk_feedback<A, Still>(v, c, vf, t0, n, y);
    } else {
        run_chunk_operator<A, Still, 0>(v, c, vf, t0, n, y);
        run_chunk_operator<A, Still, 1>(v, c, vf, t0, n, y);
        run_chunk_operator<A, Still, 2>(v, c, vf, t0, n, y);
        run_chunk_operator<A, Still, 3>(v, c, vf, t0, n, y);
    }
    return commit_chunk<A>(v, n, y, out, levels);
}

// Frame after frame, up to `frames` frames or the frame in which the voice
// ends, as VoiceRun.
template <int A, bool Still>
uint32_t run_frames(FmVoice& v, const VoiceConstants& c, uint32_t rate, const double* lfo, uint32_t frames,
                    int16_t* out, double* levels, bool& sounding) {
    uint32_t i = 0;
    while (i < frames) {
        VoiceFrame vf = voice_frame(rate, v, v.sample_clock, Still ? 0.0 : lfo[i]);
        const double x0 = v.operators[0].output * v.feedback_scale;
        const double y = run_algorithm<A, Still>(v, x0, c, vf);
        if (levels != nullptr) levels[i] = y;
        if (out != nullptr) out[i] = wrap_i16(trunc_i32(y * 255 * v.output_velocity / 127));
        ++i;
        if (v.voice_status & kStatusCarrierBits) {
            ++v.sample_clock;
        } else {
            clear_freed_voice(v);
            sounding = false;
            break;
        }
    }
    return i;
}

template <int A, bool Still>
uint32_t run_voice(FmVoice& v, const VoiceConstants& c, uint32_t rate, const double* lfo, uint32_t frames,
                   int16_t* out, double* levels, bool& sounding) {
    uint32_t i = 0;
    // Chunk after chunk while the voice sounds; the chunk in which it falls
    // silent once more frame by frame from its record before the chunk, to
    // stop at the frame where it stops.
    while (i < frames) {
        const uint32_t n = std::min(frames - i, kChunkFrames);
        const FmVoice before = v;
        if (!run_chunk<A, Still>(v, c, rate, Still ? nullptr : lfo + i, n, out == nullptr ? nullptr : out + i,
                                 levels == nullptr ? nullptr : levels + i)) {
            v = before;
            break;
        }
        i += n;
    }
    if (i == frames) return i;
    return i + run_frames<A, Still>(v, c, rate, Still ? nullptr : lfo + i, frames - i,
                                    out == nullptr ? nullptr : out + i, levels == nullptr ? nullptr : levels + i,
                                    sounding);
}

// One lane's chunk in run_voice_lanes: the record before it, its frames'
// records and its operators' outputs.
struct LaneChunk {
    FmVoice before;
    VoiceFrame vf[kChunkFrames];
    double y[kChunkFrames][4];
    int chain;   // its lane in the feedback chains, or -1
};

// The frames' records of a lane's chunk; for a lane in the chains (slot >=
// 0) also operator 0's envelope levels, phases and AM factors, and its state.
template <bool Still>
void prepare_lane(const VoiceLane& lane, uint32_t rate, LaneChunk& w, FeedbackLanes& f, int slot) {
    FmVoice& v = *lane.v;
    const uint32_t t0 = v.sample_clock;
    const uint32_t n = lane.frames;
    w.before = v;
    for (uint32_t j = 0; j < n; ++j) w.vf[j] = voice_frame(rate, v, t0 + j, Still ? 0.0 : lane.lfo[j]);
    w.chain = slot;
    if (slot < 0) return;
    const OperatorConstants& oc = lane.c->op[0];
    const bool am_enabled = v.operators[0].am_enable == 1;
    double e[kChunkFrames];
    envelope_levels(v, 0, oc, w.vf, t0, n, e);
    for (uint32_t j = 0; j < n; ++j) {
        f.envelope[j][slot] = e[j];
        f.phase[j][slot] = operator_phase<Still>(oc, w.vf[j]);
        const bool am = am_enabled && w.vf[j].am_scaled;
        f.am[j][slot] = am ? w.vf[j].am_factor : 1.0;
        f.any_am = f.any_am || am;
    }
    f.output[slot] = v.operators[0].output;
    f.previous_sine[slot] = v.operators[0].previous_sine;
    f.feedback[slot] = v.feedback_scale;
}

// The rest of a lane's chunk: operator 0 from the chains (or on its own),
// the operators above it, and the outputs; as run_voice's chunk and, where
// the voice ends in it, its frames once more frame by frame.
template <int A, bool Still>
void finish_lane(VoiceLane& lane, uint32_t rate, LaneChunk& w, const FeedbackLanes& f) {
    FmVoice& v = *lane.v;
    const VoiceConstants& c = *lane.c;
    const uint32_t t0 = v.sample_clock;
    const uint32_t n = lane.frames;
    lane.done = 0;
    lane.sounding = true;
    if (n == 0) return;   // not asked for; keeps every array below written before it is read
    if (w.chain >= 0) {
        const int slot = w.chain;
        for (uint32_t j = 0; j < n; ++j) w.y[j][0] = f.y[j][slot];
        v.operators[0].output = f.y[n - 1][slot];
        v.operators[0].previous_sine = f.sine[n - 1][slot];
        run_chunk_operator<A, Still, 1>(v, c, w.vf, t0, n, w.y);
        run_chunk_operator<A, Still, 2>(v, c, w.vf, t0, n, w.y);
        run_chunk_operator<A, Still, 3>(v, c, w.vf, t0, n, w.y);
    } else if (v.feedback_scale != 0) {
        run_chunk_feedback<A, Still>(v, c, w.vf, t0, n, w.y);
    } else {
        run_chunk_operator<A, Still, 0>(v, c, w.vf, t0, n, w.y);
        run_chunk_operator<A, Still, 1>(v, c, w.vf, t0, n, w.y);
        run_chunk_operator<A, Still, 2>(v, c, w.vf, t0, n, w.y);
        run_chunk_operator<A, Still, 3>(v, c, w.vf, t0, n, w.y);
    }
    if (commit_chunk<A>(v, n, w.y, lane.out, lane.levels)) {
        lane.done = n;
        return;
    }
    v = w.before;
    lane.done = run_frames<A, Still>(v, c, rate, lane.lfo, n, lane.out, lane.levels, lane.sounding);
}

template <bool Still>
void finish_lane_for(int algorithm, VoiceLane& lane, uint32_t rate, LaneChunk& w, const FeedbackLanes& f) {
    switch (algorithm) {
        case 1: return finish_lane<1, Still>(lane, rate, w, f);
        case 2: return finish_lane<2, Still>(lane, rate, w, f);
        case 3: return finish_lane<3, Still>(lane, rate, w, f);
        case 4: return finish_lane<4, Still>(lane, rate, w, f);
        case 5: return finish_lane<5, Still>(lane, rate, w, f);
        case 6: return finish_lane<6, Still>(lane, rate, w, f);
        case 7: return finish_lane<7, Still>(lane, rate, w, f);
        default: return finish_lane<0, Still>(lane, rate, w, f);
    }
}

// The chains of lanes [0, lanes) of f, with the widest vectors the processor has.
void run_feedback_chains(FeedbackLanes& f, int lanes) {
#if defined(MELKORA_FM_AVX2)
    if (__builtin_cpu_supports("avx2")) return feedback_chain_avx2(f, lanes);
#endif
#if defined(__x86_64__)
    if (lanes <= 2)
        fm_lanes::feedback_chain<cr_kernel::V2, 1>(f);
    else if (lanes <= 4)
        fm_lanes::feedback_chain<cr_kernel::V2, 2>(f);
    else
        fm_lanes::feedback_chain<cr_kernel::V2, 4>(f);
#else
    (void)f;
    (void)lanes;
#endif
}

#if defined(__x86_64__)
constexpr bool kFeedbackChains = true;
#else
constexpr bool kFeedbackChains = false;   // each voice's chain on its own
#endif

template <bool Still>
VoiceRun voice_run(int algorithm) {
    switch (algorithm) {
        case 1: return run_voice<1, Still>;
        case 2: return run_voice<2, Still>;
        case 3: return run_voice<3, Still>;
        case 4: return run_voice<4, Still>;
        case 5: return run_voice<5, Still>;
        case 6: return run_voice<6, Still>;
        case 7: return run_voice<7, Still>;
        default: return run_voice<0, Still>;
    }
}

}  // namespace

VoiceConstants voice_constants(const FmVoice& v) {
    VoiceConstants c;
    const double pm_scale = cr_exp2(v.pm_depth_cents / 1200) - 1;
    for (int k = 0; k < 4; ++k) c.op[k] = operator_constants(v, v.operators[k], pm_scale);
    return c;
}

VoiceRun voice_run_for(uint8_t algorithm, bool still) {
    const int a = fm_algorithm_index(algorithm);
    return still ? voice_run<true>(a) : voice_run<false>(a);
}

struct VoiceLanesWork {
    LaneChunk chunks[kVoiceLanes];
    FeedbackLanes chains;
};

VoiceLanesWork* voice_lanes_work_create() { return new VoiceLanesWork; }
void voice_lanes_work_destroy(VoiceLanesWork* work) { delete work; }

void run_voice_lanes(VoiceLanesWork& work, VoiceLane* lanes, int count, uint32_t rate) {
    static_assert(kLaneFrames == kChunkFrames && kLaneFrames == kFeedbackFrames && kVoiceLanes == kFeedbackLanes);
    LaneChunk* w = work.chunks;
    FeedbackLanes& f = work.chains;
    int fed = 0;
    for (int l = 0; l < count; ++l) fed += lanes[l].v->feedback_scale != 0 ? 1 : 0;
    // A chain on its own runs beside its voice's other operators instead.
    const bool chains = kFeedbackChains && fed >= 2;
    f.frames = 0;
    f.any_am = false;
    uint32_t lane_frames[kFeedbackLanes] = {};
    int slots = 0;
    for (int l = 0; l < count; ++l) {
        VoiceLane& lane = lanes[l];
        int slot = -1;
        if (chains && lane.v->feedback_scale != 0) {
            slot = slots++;
            lane_frames[slot] = lane.frames;
            f.frames = std::max(f.frames, lane.frames);
        }
        if (lane.lfo == nullptr)
            prepare_lane<true>(lane, rate, w[l], f, slot);
        else
            prepare_lane<false>(lane, rate, w[l], f, slot);
    }
    if (chains) {
        for (int slot = 0; slot < kFeedbackLanes; ++slot) {
            if (slot >= slots) f.output[slot] = f.previous_sine[slot] = f.feedback[slot] = 0;
            for (uint32_t j = lane_frames[slot]; j < f.frames; ++j) {
                f.phase[j][slot] = 1;
                f.envelope[j][slot] = 0;
                f.am[j][slot] = 1;
            }
        }
        run_feedback_chains(f, slots);
    }
    for (int l = 0; l < count; ++l) {
        const int a = fm_algorithm_index(lanes[l].v->algorithm);
        if (lanes[l].lfo == nullptr)
            finish_lane_for<true>(a, lanes[l], rate, w[l], f);
        else
            finish_lane_for<false>(a, lanes[l], rate, w[l], f);
    }
}
