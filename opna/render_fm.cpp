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
#include <atomic>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/worker_pool.h"
#include "channel/mix.h"
#include "opna/fm_voice_cache.h"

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

VoiceFrame voice_frame(uint32_t sample_rate, const FmVoice& voice, double lfo) {
    VoiceFrame vf;
    vf.lfo = lfo;
    const double elapsed = static_cast<double>(static_cast<int64_t>(voice.sample_clock) + voice.phase_offset);
    vf.phase_per_hz = elapsed * kTwoPi / sample_rate;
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

template <bool Still>
[[gnu::always_inline]] inline double operator_output(FmVoice& voice, int k, double m, const OperatorConstants& c,
                                                     VoiceFrame& vf) {
    FmOperator& op = voice.operators[k];
    double f;
    if (Still || vf.lfo == 0) {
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

// One frame of the voice through algorithm A (0 also stands for the values
// above 7). Operators are evaluated in the order the wiring reads them, each
// exactly once. Still: the LFO output is known to be 0 for the whole run.
template <int A, bool Still>
[[gnu::always_inline]] inline double run_algorithm(FmVoice& v, double x0, const OperatorConstants (&c)[4],
                                                   VoiceFrame& vf) {
    constexpr double M = kModulation;
    auto op = [&](int k, double m) { return operator_output<Still>(v, k, m, c[k], vf); };
    if constexpr (A == 1) {  // (op0 + op1) -> op2 -> op3
        const double a = op(0, x0);
        const double b = op(1, 0);
        return op(3, M * op(2, M * (a + b)));
    } else if constexpr (A == 2) {  // (op0 + (op1 -> op2)) -> op3
        const double a = op(0, x0);
        const double c2 = op(2, M * op(1, 0));
        return op(3, M * (a + c2));
    } else if constexpr (A == 3) {  // ((op0 -> op1) + op2) -> op3
        const double b = op(1, M * op(0, x0));
        const double c2 = op(2, 0);
        return op(3, M * (b + c2));
    } else if constexpr (A == 4) {  // (op0 -> op1) + (op2 -> op3)
        const double b = op(1, M * op(0, x0));
        const double d = op(3, M * op(2, 0));
        return (b + d) * 0.5;
    } else if constexpr (A == 5) {  // op0 -> (op1 + op2 + op3)
        const double n = M * op(0, x0);
        const double b = op(1, n);
        const double c2 = op(2, n);
        const double d = op(3, n);
        return (b + c2 + d) / 3;
    } else if constexpr (A == 6) {  // (op0 -> op1) + op2 + op3
        const double b = op(1, M * op(0, x0));
        const double c2 = op(2, 0);
        const double d = op(3, 0);
        return (b + c2 + d) / 3;
    } else if constexpr (A == 7) {  // op0 + op1 + op2 + op3
        const double a = op(0, x0);
        const double b = op(1, 0);
        const double c2 = op(2, 0);
        const double d = op(3, 0);
        return (a + b + c2 + d) * 0.25;
    } else {  // op0 -> op1 -> op2 -> op3
        const double a = op(0, x0);
        const double b = op(1, M * a);
        const double c2 = op(2, M * b);
        return op(3, M * c2);
    }
}

// The same with the algorithm read from the voice, for the frame-by-frame renderer.
double run_algorithm(FmVoice& v, double x0, const OperatorConstants (&c)[4], VoiceFrame& vf) {
    switch (v.algorithm) {
        case 1: return run_algorithm<1, false>(v, x0, c, vf);
        case 2: return run_algorithm<2, false>(v, x0, c, vf);
        case 3: return run_algorithm<3, false>(v, x0, c, vf);
        case 4: return run_algorithm<4, false>(v, x0, c, vf);
        case 5: return run_algorithm<5, false>(v, x0, c, vf);
        case 6: return run_algorithm<6, false>(v, x0, c, vf);
        case 7: return run_algorithm<7, false>(v, x0, c, vf);
        default: return run_algorithm<0, false>(v, x0, c, vf);
    }
}

// The slot's owner is done: back to the free pool (the caller counts it out
// of fm_active).
void clear_freed_voice(FmVoice& v) {
    v.output_velocity = 0;
    v.voice_status = 0;
    v.release_start = 0;
    v.sample_clock = 0;
    v.phase_offset = 0;
    v.tag = 0;
}

void voice_constants(const FmVoice& v, OperatorConstants (&c)[4]) {
    const double pm_scale = pm_scale_of(v);
    for (int k = 0; k < 4; ++k) c[k] = operator_constants(v, v.operators[k], pm_scale);
}

// One frame of a voice: its contribution to the owner's sum (the low 16 bits
// are all a wrapping sum keeps). A voice with no carrier left is cleared
// and `sounding` turns false; the caller counts it out.
[[gnu::always_inline]] inline int16_t voice_step(FmVoice& v, const OperatorConstants (&c)[4], uint32_t rate,
                                                 double lfo, bool& sounding) {
    VoiceFrame vf = voice_frame(rate, v, lfo);
    const double x0 = v.operators[0].output * v.feedback_scale;
    const double y = run_algorithm(v, x0, c, vf);
    const int16_t out = wrap_i16(trunc_i32(y * 255 * v.output_velocity / 127));
    if (v.voice_status & kStatusCarrierBits) {
        ++v.sample_clock;
    } else {
        clear_freed_voice(v);
        sounding = false;
    }
    return out;
}

// Checkpoints of a run of frames: the changing fields are saved before each
// frame whose stretch position is a multiple of kCheckpointFrames.
struct CheckpointSink;

// Renders up to `frames` frames of a voice with algorithm A, one voice at a
// time: the frame-by-frame step with the algorithm's wiring fixed. Writes the
// contributions to `out` and the algorithm's outputs (before the velocity
// scale) to `levels`, each when given, and stops after the frame where the
// voice ends. Still: every LFO value is 0 (then `lfo` is not read).
template <int A, bool Still>
uint32_t run_voice(FmVoice& v, const OperatorConstants (&c)[4], uint32_t rate, const double* lfo, uint32_t frames,
                   int16_t* out, double* levels, CheckpointSink* checkpoints, uint32_t position, bool& sounding);

using VoiceRun = uint32_t (*)(FmVoice&, const OperatorConstants (&)[4], uint32_t, const double*, uint32_t, int16_t*,
                              double*, CheckpointSink*, uint32_t, bool&);

template <bool Still>
VoiceRun voice_run_for(uint8_t algorithm) {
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

struct MixedChannels {
    int channel[kChannels];
    PanGains gains[kChannels];
    bool is_mixed[kChannels];
    int count;
};

void find_mixed_channels(const ChannelTable& table, MixedChannels& m) {
    m.count = 0;
    for (int c = 0; c < kChannels; ++c) {
        m.is_mixed[c] = is_fm_family(table.channels[c].synth_kind);
        if (!m.is_mixed[c]) continue;
        m.gains[m.count] = pan_gains(table.channels[c]);
        m.channel[m.count++] = c;
    }
}

bool any_ssg_busy(const FmApu& fm) {
    for (int n = 0; n < kSsgVoices; ++n)
        if (fm.ssg_voices[n].tag != 0) return true;
    return false;
}

// The renderer without a cache: every busy voice frame by frame.
void render_frames(FmApu& fm, uint32_t count, StereoFrame* out, ChannelTable& table) {
    // Voices are neither taken nor retuned inside a call, only freed, so the
    // busy list and the operators' constants hold for the whole call.
    OperatorConstants constants[kFmSlots][4];
    uint8_t busy[kFmSlots];
    int busy_count = 0;
    for (int s = 0; s < kFmSlots; ++s) {
        const FmVoice& v = fm.fm_voices[s];
        if (v.tag == 0) continue;
        voice_constants(v, constants[s]);
        busy[busy_count++] = static_cast<uint8_t>(s);
    }
    // Nor do the channels' kinds and pans change inside a call.
    MixedChannels m;
    find_mixed_channels(table, m);

    // With no FM voice, no SSG voice and no FM-family channel a frame does
    // nothing but advance the LFO clock.
    if (busy_count == 0 && m.count == 0 && !any_ssg_busy(fm)) {
        fm.lfo_clock += count;
        return;
    }

    for (uint32_t i = 0; i < count; ++i) {
        for (int j = 0; j < m.count; ++j) table.channels[m.channel[j]].frame_sum = 0;

        const double lfo = lfo_of(fm);
        for (int j = 0; j < busy_count; ++j) {
            const int s = busy[j];
            FmVoice& v = fm.fm_voices[s];
            if (v.tag == 0) continue;
            ChannelState& owner = table.channels[(v.tag >> 8) & 15];
            bool sounding = true;
            owner.frame_sum = add_i16(owner.frame_sum, voice_step(v, constants[s], fm.sample_rate, lfo, sounding));
            if (!sounding) fm.fm_active = static_cast<uint8_t>(fm.fm_active - 1);
        }
        ++fm.lfo_clock;

        render_ssg_frame(fm, table);

        for (int j = 0; j < m.count; ++j) mix_channel_frame(table, m.channel[j], out[i], m.gains[j]);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The stretch cache and the threads.
//
// While no event touches it, a voice's future is a function of its record
// alone (the tag only says where the output goes), as long as the LFO cannot
// reach it: the block's LFO is still (rate 0 rad/s: every LFO value is +0),
// or the voice has no modulation depth and a finite positive frequency (then
// base + 0 * lfo is the still frequency and the AM exponent is +-0). Such a
// voice plays a stretch: the algorithm's output per frame from a start state,
// before the velocity scale, found again by the exact bits of that state
// (every field but the tag and the output velocity, padding zeroed; the
// velocity only scales the output, so a note played louder or softer shares
// the stretch, and replaying applies the slot's own velocity exactly as
// rendering does). A stretch holds those outputs, a checkpoint of the
// changing fields every kCheckpointFrames frames, and the record at its end
// (or the cleared record of the frame where the voice ends). A voice whose
// record an event changed looks its new state up; a hit replays the samples,
// a miss starts a new stretch. A stretch is extended when a voice runs past
// its end, so each state keeps the longest run rendered from it, and two
// voices may play one stretch at once.
//
// Records are brought up to date lazily (fm_sync_voice): from the checkpoint
// at or before the voice's position, re-simulated without output.
//
// Voices that cannot be cached (a running LFO with depth, or the cache off)
// are rendered as before, straight into their records. Both kinds of work run
// on the worker pool, one task per stretch to extend or live voice; a task
// touches only its own stretch or slot, and the samples are summed into the
// channels on the calling thread after the batch, with wrap-around, so the
// order of the tasks changes nothing. A stretch is rendered only as far as
// the block needs: a batch lasts as long as its longest task, the voice that
// needs the most frames now, and rendering ahead in the same batch made the
// songs measured slower, not faster (it lengthens that task or adds tasks
// beside it, and the voice keyed on last is always the one that waits).
//
// Memory: the stretch records, segments and checkpoints are carved from
// blocks of 4 MB, taken as the cache fills (never inside a loop over frames)
// up to kFmCacheBudgetBytes, and given back with the renderer.
// When it is full no stretch is started or extended; voices that would need
// one render live, uncached, as with the cache off.

namespace {

constexpr uint32_t kCheckpointFrames = 64;
constexpr uint32_t kFirstSegmentFrames = 512;  // segments double up to the last size
constexpr uint32_t kLastSegmentFrames = 16384;
constexpr uint32_t kBuckets = 1u << 14;
constexpr uint64_t kArenaBlockBytes = 4u << 20;   // larger than any segment

struct OperatorProgress {
    double envelope_level;
    double output;
    double previous_sine;
    EnvelopeState envelope_state;
    uint32_t state_start;
};

// The fields rendering changes (free_slot aside).
struct VoiceProgress {
    OperatorProgress op[4];
    uint32_t sample_clock;
    uint8_t voice_status;
};

void save_progress(const FmVoice& v, VoiceProgress& p) {
    for (int k = 0; k < 4; ++k) {
        const FmOperator& o = v.operators[k];
        p.op[k] = OperatorProgress{o.envelope_level, o.output, o.previous_sine, o.envelope_state, o.state_start};
    }
    p.sample_clock = v.sample_clock;
    p.voice_status = v.voice_status;
}

void load_progress(FmVoice& v, const VoiceProgress& p) {
    for (int k = 0; k < 4; ++k) {
        FmOperator& o = v.operators[k];
        o.envelope_level = p.op[k].envelope_level;
        o.output = p.op[k].output;
        o.previous_sine = p.op[k].previous_sine;
        o.envelope_state = p.op[k].envelope_state;
        o.state_start = p.op[k].state_start;
    }
    v.sample_clock = p.sample_clock;
    v.voice_status = p.voice_status;
}

struct CheckpointSink {
    VoiceProgress* checkpoints;   // a segment's checkpoints
    uint32_t first;               // the segment's first stretch frame
};

template <int A, bool Still>
uint32_t run_voice(FmVoice& v, const OperatorConstants (&c)[4], uint32_t rate, const double* lfo, uint32_t frames,
                   int16_t* out, double* levels, CheckpointSink* checkpoints, uint32_t position, bool& sounding) {
    uint32_t i = 0;
    while (i < frames) {
        if (checkpoints != nullptr && (position + i) % kCheckpointFrames == 0)
            save_progress(v, checkpoints->checkpoints[(position + i - checkpoints->first) / kCheckpointFrames]);
        VoiceFrame vf = voice_frame(rate, v, Still ? 0.0 : lfo[i]);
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

struct Segment {
    Segment* next;
    uint32_t first;               // stretch frame of levels[0], a multiple of kCheckpointFrames
    uint32_t frames;              // room, a multiple of kCheckpointFrames
    VoiceProgress* checkpoints;   // frames / kCheckpointFrames
    double* levels;               // the algorithm's output per frame, before the velocity scale
};

struct Stretch {
    FmVoice start;                // the key: the start record with padding and tag zeroed
    FmVoice tail;                 // the record at frame `length`, or the cleared record when freed
    uint64_t hash;
    Stretch* chain;
    Segment* first_segment;
    Segment* last_segment;
    uint32_t length;              // frames rendered
    uint32_t heard;               // frames some voice has taken from it (for the counts)
    bool freed;                   // the voice ends in frame length - 1
    bool closed;                  // the budget stopped it from growing
    // The current batch.
    bool queued;
    uint32_t target;
    uint64_t rendered;
};

// Where a slot is in the stretch it plays.
struct Cursor {
    Stretch* stretch;
    Segment* segment;             // a segment at or before the one holding `pos`, or null
    uint32_t pos;
    bool stale;                   // the slot's record is older than `pos`
};

struct Job {
    Stretch* stretch;             // a stretch to extend to its target, or
    int slot;                     // a voice to render live (stretch null)
    uint32_t frames;              // the expected work, for the order of the batch
};

}  // namespace

struct ArenaBlock {
    ArenaBlock* next;
    std::atomic<uint64_t> used;   // bytes carved so far
    unsigned char* data;          // FmRenderer::block_bytes
};

struct FmRenderer {
    bool cache;
    WorkerPool* pool;                 // the current render_fm call's
    // Stretches and segments are carved from blocks of kArenaBlockBytes,
    // taken as the cache fills, up to the budget; tasks carve side by side.
    uint64_t budget;
    uint64_t block_bytes;                     // kArenaBlockBytes, or the budget when smaller
    std::mutex arena_lock;                    // taking a new block
    std::atomic<ArenaBlock*> arena{nullptr};  // the block being carved
    std::atomic<bool> arena_full{false};
    ArenaBlock* arena_blocks = nullptr;       // every block taken (under the lock)
    uint64_t arena_bytes = 0;                 // their size together (under the lock)
    uint64_t rendered = 0;
    uint64_t replayed = 0;
    std::vector<Stretch*> buckets;
    Cursor cursors[kFmSlots];
    FmVoice seen[kFmSlots];           // each cursor slot's record as the renderer left it
    // One block.
    uint32_t rate;
    uint32_t block_frames;
    bool lfo_still;
    double lfo[kBlockFrames];
    int16_t channel_sums[kChannels][kBlockFrames];
    MixScratch mix_scratch;
    int16_t live_samples[kFmSlots][kBlockFrames];
    uint32_t live_frames[kFmSlots];
    bool live_freed[kFmSlots];
    Job jobs[kFmSlots];
    uint32_t job_count;
};

namespace {

uint64_t hash_voice(const FmVoice& v) {
    uint64_t words[sizeof(FmVoice) / 8];
    static_assert(sizeof(FmVoice) % 8 == 0);
    std::memcpy(words, &v, sizeof words);
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint64_t w : words) {
        h ^= w;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    return h;
}

// The record with every field copied and the padding, tag and velocity zero. A field
// added to the records must be added here (the sizes are a reminder).
static_assert(sizeof(FmOperator) == 96 && sizeof(FmVoice) == 456, "make_key copies every field of the voice record");
void make_key(const FmVoice& v, FmVoice& key) {
    std::memset(&key, 0, sizeof key);
    for (int k = 0; k < 4; ++k) {
        const FmOperator& o = v.operators[k];
        FmOperator& d = key.operators[k];
        d.attack_rate = o.attack_rate;
        d.attack_samples = o.attack_samples;
        d.decay_rate = o.decay_rate;
        d.decay_samples = o.decay_samples;
        d.sustain_rate = o.sustain_rate;
        d.sustain_samples = o.sustain_samples;
        d.release_samples = o.release_samples;
        d.sustain_level_db = o.sustain_level_db;
        d.total_level_db = o.total_level_db;
        d.key_scale = o.key_scale;
        d.envelope_level = o.envelope_level;
        d.envelope_state = o.envelope_state;
        d.state_start = o.state_start;
        d.multiple = o.multiple;
        d.detune1 = o.detune1;
        d.detune2 = o.detune2;
        d.am_enable = o.am_enable;
        d.output = o.output;
        d.previous_sine = o.previous_sine;
    }
    key.frequency = v.frequency;
    key.key_note_bits = v.key_note_bits;
    key.block = v.block;
    key.sample_clock = v.sample_clock;
    key.phase_offset = v.phase_offset;
    key.output_velocity = 0;   // scales the output only: notes of any velocity share a stretch
    key.voice_status = v.voice_status;
    key.release_start = v.release_start;
    key.am_depth_db = v.am_depth_db;
    key.pm_depth_cents = v.pm_depth_cents;
    key.algorithm = v.algorithm;
    key.feedback_scale = v.feedback_scale;
    key.tag = 0;
}

// `bytes` (rounded up to 16) from the cache's blocks; null when the budget
// is spent (or a block cannot hold them). A block's fill level is atomic; a new block is
// taken under the lock.
unsigned char* take_arena(FmRenderer& r, uint64_t bytes) {
    bytes = (bytes + 15) & ~uint64_t{15};
    for (;;) {
        ArenaBlock* block = r.arena.load(std::memory_order_acquire);
        if (block != nullptr) {
            uint64_t at = block->used.load(std::memory_order_relaxed);
            while (bytes <= r.block_bytes - at)
                if (block->used.compare_exchange_weak(at, at + bytes, std::memory_order_relaxed))
                    return block->data + at;
        }
        if (r.arena_full.load(std::memory_order_relaxed)) return nullptr;
        std::lock_guard<std::mutex> held(r.arena_lock);
        if (r.arena.load(std::memory_order_relaxed) != block) continue;   // another task took one
        ArenaBlock* next = nullptr;
        if (r.arena_bytes + r.block_bytes <= r.budget) next = static_cast<ArenaBlock*>(std::malloc(sizeof(ArenaBlock)));
        if (next == nullptr) {
            r.arena_full.store(true, std::memory_order_relaxed);
            return nullptr;
        }
        next->data = static_cast<unsigned char*>(std::malloc(r.block_bytes));
        if (next->data == nullptr) {
            std::free(next);
            r.arena_full.store(true, std::memory_order_relaxed);
            return nullptr;
        }
        next->used.store(0, std::memory_order_relaxed);
        next->next = r.arena_blocks;
        r.arena_blocks = next;
        r.arena_bytes += r.block_bytes;
        r.arena.store(next, std::memory_order_release);
    }
}

Segment* new_segment(FmRenderer& r, uint32_t first, uint32_t frames) {
    const uint64_t checkpoint_bytes = sizeof(VoiceProgress) * (frames / kCheckpointFrames);
    const uint64_t bytes = sizeof(Segment) + checkpoint_bytes + sizeof(double) * frames;
    unsigned char* raw = take_arena(r, bytes);
    if (raw == nullptr) return nullptr;
    auto* seg = reinterpret_cast<Segment*>(raw);
    seg->next = nullptr;
    seg->first = first;
    seg->frames = frames;
    seg->checkpoints = reinterpret_cast<VoiceProgress*>(raw + sizeof(Segment));
    seg->levels = reinterpret_cast<double*>(raw + sizeof(Segment) + checkpoint_bytes);
    return seg;
}

// Renders the stretch on from its tail up to its target, its end, or the
// end of the budget. Touches nothing but the stretch and the arena's fill level.
void extend_stretch(FmRenderer& r, Stretch& s) {
    FmVoice v;
    std::memcpy(&v, &s.tail, sizeof v);
    OperatorConstants c[4];
    voice_constants(v, c);
    const VoiceRun run = voice_run_for<true>(v.algorithm);
    Segment* seg = s.last_segment;
    uint32_t length = s.length;
    bool sounding = true;
    while (length < s.target && sounding) {
        if (seg == nullptr || length == seg->first + seg->frames) {
            const uint32_t frames = seg == nullptr ? kFirstSegmentFrames : std::min(2 * seg->frames, kLastSegmentFrames);
            Segment* next = new_segment(r, length, frames);
            if (next == nullptr) {
                s.closed = true;
                break;
            }
            if (seg == nullptr)
                s.first_segment = next;
            else
                seg->next = next;
            s.last_segment = seg = next;
        }
        const uint32_t end = std::min(s.target, seg->first + seg->frames);
        CheckpointSink sink{seg->checkpoints, seg->first};
        length += run(v, c, r.rate, nullptr, end - length, nullptr, seg->levels + (length - seg->first), &sink, length,
                      sounding);
    }
    s.rendered = length - s.length;
    s.length = length;
    s.freed = !sounding;
    std::memcpy(&s.tail, &v, sizeof v);
}

// Renders slot s live for the block into its own buffer, with the block's
// LFO values; stops where the voice ends.
void render_live(FmApu& fm, FmRenderer& r, int s) {
    FmVoice& v = fm.fm_voices[s];
    OperatorConstants c[4];
    voice_constants(v, c);
    bool sounding = true;
    const VoiceRun run = r.lfo_still ? voice_run_for<true>(v.algorithm) : voice_run_for<false>(v.algorithm);
    r.live_frames[s] = run(v, c, r.rate, r.lfo, r.block_frames, r.live_samples[s], nullptr, nullptr, 0, sounding);
    r.live_freed[s] = !sounding;
}

void run_job(void* context, uint32_t task, uint32_t) {
    auto* fm = static_cast<FmApu*>(context);
    FmRenderer& r = *fm->renderer;
    const Job& job = r.jobs[task];
    if (job.stretch != nullptr)
        extend_stretch(r, *job.stretch);
    else
        render_live(*fm, r, job.slot);
}

// Brings slot s's record to the cursor's position.
void materialize(FmRenderer& r, FmVoice& record, Cursor& cur) {
    const Stretch& s = *cur.stretch;
    const uint16_t tag = record.tag;
    const uint8_t velocity = record.output_velocity;
    if (cur.pos == s.length) {
        std::memcpy(&record, &s.tail, sizeof record);
    } else {
        const Segment* seg = cur.segment != nullptr ? cur.segment : s.first_segment;
        while (cur.pos >= seg->first + seg->frames) seg = seg->next;
        std::memcpy(&record, &s.start, sizeof record);
        const uint32_t from = cur.pos / kCheckpointFrames * kCheckpointFrames;
        load_progress(record, seg->checkpoints[(from - seg->first) / kCheckpointFrames]);
        OperatorConstants c[4];
        voice_constants(record, c);
        bool sounding = true;
        voice_run_for<true>(record.algorithm)(record, c, r.rate, nullptr, cur.pos - from, nullptr, nullptr, nullptr, 0,
                                              sounding);
        r.rendered += cur.pos - from;
    }
    if (!(cur.pos == s.length && s.freed)) {   // an ended voice keeps its cleared tag and velocity
        record.tag = tag;
        record.output_velocity = velocity;
    }
    cur.stale = false;
}

// sum[i] += trunc_i32(levels[i] * 255 * velocity / 127), wrapping, for i < n:
// the contribution as rendering computes it. Runs of frames whose values all
// convert to 32 bits directly take a loop the compiler can vectorise.
void add_scaled_levels(const double* levels, uint32_t n, uint8_t velocity, int16_t* sum) {
    constexpr uint32_t kRun = 64;
    double scaled[kRun];
    for (uint32_t at = 0; at < n; at += kRun) {
        const uint32_t m = std::min(kRun, n - at);
        for (uint32_t j = 0; j < m; ++j) scaled[j] = levels[at + j] * 255 * velocity / 127;
        int outside = 0;
        for (uint32_t j = 0; j < m; ++j)
            outside |= static_cast<int>(!(scaled[j] >= -2147483648.0)) | static_cast<int>(!(scaled[j] < 2147483648.0));
        int16_t* to = sum + at;
        if (outside == 0) {
            for (uint32_t j = 0; j < m; ++j) to[j] = add_i16(to[j], static_cast<int32_t>(scaled[j]));
        } else {
            for (uint32_t j = 0; j < m; ++j) to[j] = add_i16(to[j], trunc_i32(scaled[j]));
        }
    }
}

// Adds up to n frames of the cursor's stretch, scaled by the slot's velocity
// as rendering scales them, into `sum`; returns the frames taken.
uint32_t take_samples(FmRenderer& r, Cursor& cur, uint8_t velocity, uint32_t n, int16_t* sum) {
    Stretch& s = *cur.stretch;
    const uint32_t take = std::min(n, s.length - cur.pos);
    const uint32_t from = cur.pos;
    Segment* seg = cur.segment != nullptr ? cur.segment : s.first_segment;
    for (uint32_t done = 0; done < take;) {
        while (cur.pos >= seg->first + seg->frames) seg = seg->next;
        const uint32_t k = std::min(take - done, seg->first + seg->frames - cur.pos);
        add_scaled_levels(seg->levels + (cur.pos - seg->first), k, velocity, sum + done);
        done += k;
        cur.pos += k;
    }
    cur.segment = seg;
    const uint32_t to = cur.pos;
    r.replayed += std::min(to, s.heard) - std::min(from, s.heard);
    s.heard = std::max(s.heard, to);
    return take;
}

Stretch* find_or_add_stretch(FmRenderer& r, const FmVoice& v) {
    FmVoice key;
    make_key(v, key);
    const uint64_t hash = hash_voice(key);
    Stretch*& bucket = r.buckets[hash & (kBuckets - 1)];
    for (Stretch* s = bucket; s != nullptr; s = s->chain)
        if (s->hash == hash && std::memcmp(&s->start, &key, sizeof key) == 0) return s;
    unsigned char* raw = take_arena(r, sizeof(Stretch));
    if (raw == nullptr) return nullptr;
    auto* s = reinterpret_cast<Stretch*>(raw);
    std::memset(static_cast<void*>(s), 0, sizeof(Stretch));
    std::memcpy(&s->start, &key, sizeof key);
    std::memcpy(&s->tail, &key, sizeof key);
    s->hash = hash;
    s->chain = bucket;
    bucket = s;
    return s;
}

// The voice's output cannot depend on the LFO (see above).
bool lfo_inert(const FmApu& fm, const FmVoice& v) {
    if (fm.sample_rate == 0) return false;
    if (fm.lfo_omega == 0) return true;
    return v.pm_depth_cents == 0 && v.am_depth_db == 0 && std::isfinite(v.frequency) && v.frequency > 0;
}

void drop_cursor(Cursor& cur) { cur = Cursor{nullptr, nullptr, 0, false}; }

void render_block(FmApu& fm, uint32_t n, StereoFrame* out, ChannelTable& table, FmRenderer& r) {
    MixedChannels m;
    find_mixed_channels(table, m);
    int busy_count = 0;
    for (int s = 0; s < kFmSlots; ++s) busy_count += fm.fm_voices[s].tag != 0;
    if (busy_count == 0 && m.count == 0 && !any_ssg_busy(fm)) {
        fm.lfo_clock += n;
        return;
    }
    r.rate = fm.sample_rate;
    r.block_frames = n;
    r.lfo_still = fm.lfo_omega == 0 && fm.sample_rate != 0;

    // Which voices play from the cache and which render live.
    int owner[kFmSlots];
    bool from_cache[kFmSlots];
    bool live[kFmSlots];
    bool any_live = false;
    bool channel_used[kChannels] = {};
    r.job_count = 0;
    for (int s = 0; s < kFmSlots; ++s) {
        FmVoice& v = fm.fm_voices[s];
        Cursor& cur = r.cursors[s];
        from_cache[s] = live[s] = false;
        if (v.tag == 0) {
            drop_cursor(cur);
            continue;
        }
        const bool cacheable = r.cache && lfo_inert(fm, v);
        if (cur.stretch != nullptr) {
            if (std::memcmp(&v, &r.seen[s], sizeof v) != 0) {
                drop_cursor(cur);   // an event changed the voice (it was brought up to date first)
            } else if (!cacheable) {
                if (cur.stale) materialize(r, v, cur);
                drop_cursor(cur);
            }
        }
        if (cur.stretch == nullptr && cacheable) {
            Stretch* found = find_or_add_stretch(r, v);
            if (found != nullptr) cur = Cursor{found, nullptr, 0, false};
        }
        owner[s] = (v.tag >> 8) & 15;
        channel_used[owner[s]] = true;
        if (cur.stretch != nullptr) {
            from_cache[s] = true;
            Stretch& st = *cur.stretch;
            const uint32_t need = cur.pos + n;
            if (st.length < need && !st.freed && !st.closed) {
                if (!st.queued) {
                    st.queued = true;
                    st.target = need;
                    r.jobs[r.job_count++] = Job{&st, -1, 0};
                } else {
                    st.target = std::max(st.target, need);
                }
            }
        } else {
            live[s] = true;
            any_live = true;
            r.jobs[r.job_count++] = Job{nullptr, s, n};
        }
    }
    if (any_live && !r.lfo_still) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t clock = fm.lfo_clock + i;
            r.lfo[i] = std::sin(clock / static_cast<double>(fm.sample_rate) * fm.lfo_omega);
        }
    }

    // Render what is missing, the longest jobs first.
    for (uint32_t j = 0; j < r.job_count; ++j) {
        Job& job = r.jobs[j];
        if (job.stretch != nullptr) job.frames = job.stretch->target - job.stretch->length;
    }
    std::sort(r.jobs, r.jobs + r.job_count, [](const Job& a, const Job& b) { return a.frames > b.frames; });
    if (r.pool != nullptr)
        pool_run(*r.pool, r.job_count, run_job, &fm);
    else
        for (uint32_t j = 0; j < r.job_count; ++j) run_job(&fm, j, 0);
    for (uint32_t j = 0; j < r.job_count; ++j) {
        Stretch* st = r.jobs[j].stretch;
        if (st == nullptr) continue;
        st->queued = false;
        r.rendered += st->rendered;
    }

    // Sum the voices per channel.
    for (int c = 0; c < kChannels; ++c)
        if (channel_used[c]) std::memset(r.channel_sums[c], 0, sizeof(int16_t) * n);
    for (int s = 0; s < kFmSlots; ++s) {
        if (!from_cache[s] && !live[s]) continue;
        FmVoice& v = fm.fm_voices[s];
        int16_t* sum = r.channel_sums[owner[s]];
        if (from_cache[s]) {
            Cursor& cur = r.cursors[s];
            const uint32_t taken = take_samples(r, cur, v.output_velocity, n, sum);
            cur.stale = true;
            if (taken < n || (cur.stretch->freed && cur.pos == cur.stretch->length)) {
                materialize(r, v, cur);   // the end record, or the record where the budget stopped the stretch
                const bool freed = cur.stretch->freed && cur.pos == cur.stretch->length;
                drop_cursor(cur);
                if (freed) {
                    fm.fm_active = static_cast<uint8_t>(fm.fm_active - 1);
                    continue;
                }
                // Out of budget: the rest of the block live.
                OperatorConstants c[4];
                voice_constants(v, c);
                bool sounding = true;
                int16_t* rest = r.live_samples[s];
                const uint32_t done =
                    voice_run_for<true>(v.algorithm)(v, c, r.rate, nullptr, n - taken, rest, nullptr, nullptr, 0, sounding);
                for (uint32_t i = 0; i < done; ++i) sum[taken + i] = add_i16(sum[taken + i], rest[i]);
                r.rendered += done;
                if (!sounding) fm.fm_active = static_cast<uint8_t>(fm.fm_active - 1);
                continue;
            }
            std::memcpy(&r.seen[s], &v, sizeof v);
        } else {
            const int16_t* src = r.live_samples[s];
            for (uint32_t i = 0; i < r.live_frames[s]; ++i) sum[i] = add_i16(sum[i], src[i]);
            r.rendered += r.live_frames[s];
            if (r.live_freed[s]) fm.fm_active = static_cast<uint8_t>(fm.fm_active - 1);
        }
    }

    // The SSG voices add into their channels' sums frame by frame; then each
    // FM-family channel is filtered and mixed a block at a time.
    if (any_ssg_busy(fm)) {
        for (int j = 0; j < m.count; ++j) {
            const int c = m.channel[j];
            if (channel_used[c]) continue;
            std::memset(r.channel_sums[c], 0, sizeof(int16_t) * n);
            channel_used[c] = true;
        }
        for (uint32_t i = 0; i < n; ++i) {
            for (int j = 0; j < m.count; ++j) table.channels[m.channel[j]].frame_sum = r.channel_sums[m.channel[j]][i];
            render_ssg_frame(fm, table);
            for (int j = 0; j < m.count; ++j) r.channel_sums[m.channel[j]][i] = table.channels[m.channel[j]].frame_sum;
        }
    }
    ChannelBlock blocks[kChannels];
    for (int j = 0; j < m.count; ++j) {
        const int c = m.channel[j];
        blocks[j] = ChannelBlock{c, m.gains[j], channel_used[c] ? r.channel_sums[c] : nullptr};
    }
    mix_channel_blocks(table, blocks, m.count, n, out, r.pool, &r.mix_scratch);
    // A voice whose channel left the FM family adds into that channel's sum
    // without its being cleared or mixed.
    for (int c = 0; c < kChannels; ++c) {
        if (!channel_used[c] || m.is_mixed[c]) continue;
        int16_t total = table.channels[c].frame_sum;
        for (uint32_t i = 0; i < n; ++i) total = add_i16(total, r.channel_sums[c][i]);
        table.channels[c].frame_sum = total;
    }
    fm.lfo_clock += n;
}

}  // namespace

FmRenderer* fm_renderer_create(bool cache, uint64_t budget_bytes) {
    auto* r = new FmRenderer();
    r->cache = cache;
    r->pool = nullptr;
    r->buckets.assign(kBuckets, nullptr);
    r->budget = budget_bytes;
    r->block_bytes = std::min(budget_bytes, kArenaBlockBytes);
    for (Cursor& cur : r->cursors) drop_cursor(cur);
    return r;
}

void fm_renderer_destroy(FmRenderer* r) {
    if (r == nullptr) return;
    for (ArenaBlock* b = r->arena_blocks; b != nullptr;) {
        ArenaBlock* next = b->next;
        std::free(b->data);
        std::free(b);
        b = next;
    }
    delete r;
}

FmRenderStats fm_renderer_stats(const FmRenderer& r) {
    FmRenderStats stats;
    stats.voice_frames_rendered = r.rendered;
    stats.voice_frames_replayed = r.replayed;
    stats.cache_peak_bytes = r.arena_bytes;   // nothing is given back before the end
    return stats;
}

void fm_sync_voice(FmApu& fm, int slot) {
    if (fm.renderer == nullptr || slot < 0 || slot >= kFmSlots) return;
    FmRenderer& r = *fm.renderer;
    Cursor& cur = r.cursors[slot];
    if (cur.stretch == nullptr || !cur.stale) return;
    r.rate = fm.sample_rate;
    materialize(r, fm.fm_voices[slot], cur);
    std::memcpy(&r.seen[slot], &fm.fm_voices[slot], sizeof(FmVoice));
}

void fm_sync_channel_voices(FmApu& fm, uint8_t channel) {
    if (fm.renderer == nullptr) return;
    for (int s = 0; s < kFmSlots; ++s) {
        const FmVoice& v = fm.fm_voices[s];
        if (v.tag != 0 && (v.tag >> 8) == channel) fm_sync_voice(fm, s);
    }
}

void fm_sync_voices(FmApu& fm) {
    for (int s = 0; s < kFmSlots; ++s) fm_sync_voice(fm, s);
}

void render_fm(FmApu& fm, uint32_t count, StereoFrame* out, ChannelTable& table, WorkerPool* pool) {
    if (count == 0) return;
    if (fm.renderer == nullptr) {
        render_frames(fm, count, out, table);
        return;
    }
    fm.renderer->pool = pool;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, kBlockFrames);
        render_block(fm, n, out + done, table, *fm.renderer);
        done += n;
    }
}
