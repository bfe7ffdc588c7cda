// FM synthesis shared by every FM renderer: four sine operators per voice with
// envelopes, phase modulation along the algorithm's wiring, operator-0
// feedback and the shared LFO, and the loop that renders a voice frame after
// frame. The block renderer (opna/fm_render_block.cpp), its stretch cache
// (opna/fm_stretch_cache.cpp) and the reference renderer
// (opna/fm_render_reference.cpp) render voices through voice_run_for; the
// block renderer's batch on one thread takes several voices side by side
// through run_voice_lanes, which gives the same samples and records.
//
// What no frame changes is computed once per run (voice_constants): per
// operator the frequency terms, the attack's log length and the constant
// envelope levels. Per frame the LFO value is shared by every voice, and the
// phase factor, the attack's log time and the amplitude-modulation factor by
// a voice's four operators. Each is the same expression in the same order as
// in the per-frame definition, so the samples do not change. The loop takes
// chunks of frames operator by operator, each operator's sines of a chunk
// through the batch sine (core/cr_sincos.h); the operators' sine is the
// correctly rounded one, the same on every platform.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/cr_math.h"
#include "opna/fm_apu.h"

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

struct VoiceConstants {
    OperatorConstants op[4];
};

VoiceConstants voice_constants(const FmVoice& v);

// The LFO's output at frame `clock` of the FmApu's LFO clock.
inline double fm_lfo_at(const FmApu& fm, uint32_t clock) {
    return cr_sin(clock / static_cast<double>(fm.sample_rate) * fm.lfo_omega);
}

// The slot's owner is done: back to the free pool (the caller counts it out
// of fm_active).
inline void clear_freed_voice(FmVoice& v) {
    v.output_velocity = 0;
    v.voice_status = 0;
    v.release_start = 0;
    v.sample_clock = 0;
    v.phase_offset = 0;
    v.tag = 0;
}

// The frames a keyed-off voice still renders, the one in which it ends
// included: a carrier falls silent in the first frame whose time since the
// key off (sample_clock - release_start, 32-bit) exceeds its release_samples
// (the Release case of the envelope), and the voice ends in the frame its
// last carrier does.
inline uint64_t release_frames_left(const FmVoice& v) {
    const uint32_t since = v.sample_clock - v.release_start;
    uint64_t left = 1;
    for (int k = 0; k < 4; ++k) {
        if ((v.voice_status & carrier_bit(k)) == 0) continue;
        const uint32_t release = v.operators[k].release_samples;
        left = std::max<uint64_t>(left, since > release ? 1 : uint64_t{release} - since + 2);
    }
    return left;
}

// Renders up to `frames` frames of voice `v` at `rate`, frame after frame.
// Frame i's algorithm output y (before the velocity scale) goes to levels[i]
// and the voice's contribution, the low 16 bits of trunc(y * 255 *
// output_velocity / 127), to out[i], each when given; lfo[i] is frame i's
// LFO output. Stops after the frame in which the last carrier falls silent:
// the record is then cleared back to a free slot and `sounding` turns false
// (the caller counts the voice out of fm_active). Returns the frames rendered.
using VoiceRun = uint32_t (*)(FmVoice& v, const VoiceConstants& c, uint32_t rate, const double* lfo,
                              uint32_t frames, int16_t* out, double* levels, bool& sounding);

// The loop for the voice's algorithm. still: every LFO value of the run is
// known to be 0 (lfo is then not read and may be null).
VoiceRun voice_run_for(uint8_t algorithm, bool still);

// One voice of a group that run_voice_lanes renders together.
struct VoiceLane {
    FmVoice* v;
    const VoiceConstants* c;
    const double* lfo;   // the LFO output of each frame; null: known to be 0
    uint32_t frames;     // 1 to kLaneFrames
    int16_t* out;        // as VoiceRun's; either may be null
    double* levels;
    uint32_t done;       // set: the frames rendered
    bool sounding;       // set: false when the voice ended (as VoiceRun's)
};
constexpr int kVoiceLanes = 8;
constexpr uint32_t kLaneFrames = 64;

// The working memory of run_voice_lanes (some 65 KB, kept off the stack so
// that a thread with a small stack can render), made once per renderer.
struct VoiceLanesWork;
VoiceLanesWork* voice_lanes_work_create();
void voice_lanes_work_destroy(VoiceLanesWork* work);

// Renders each lane's frames as voice_run_for's loop would (the same
// samples and records), the lanes' voices side by side: where two or more
// have feedback, their operator-0 chains share vector instructions.
void run_voice_lanes(VoiceLanesWork& work, VoiceLane* lanes, int count, uint32_t rate);
