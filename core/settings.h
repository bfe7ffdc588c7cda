// Process-wide run settings, written once by the driver before the first pass
// and only read afterwards.
#pragma once
#include <cstdint>

#include "core/common.h"

struct RunSettings {
    uint32_t FORCE_NES = 8;        // polyphony threshold, 0..255
    int32_t SAMPLE_RATE = 44100;   // output rate in Hz
    uint16_t PSG_VOICES = 32;      // NES pulse voices in use, 0..255
    int32_t TRIANGLE_PART = -1;    // 0-based channel of the NES triangle, -1 = none
    int32_t DRUM_PART = 9;         // >= 0: drum channel; < 0: channel -DRUM_PART is silenced
    uint16_t NES_NOISES = 16;      // NES noise voices in use, 0..16
};

extern RunSettings run_settings;

// SynthKind given to melodic channels by every reset and program change:
// NesPulse or Fm. Silent until the driver sets it before the counting pass.
extern SynthKind DefaultSynth;

// How the renderer may spend the machine. Nothing here changes a byte of the
// output; the command line sets it before the first pass.
struct EngineSettings {
    uint32_t threads = 0;     // worker threads for the FM voices; 0: one per core, 1: all on the calling thread
    bool fm_cache = true;     // replay FM voice stretches rendered before from the same state
};

extern EngineSettings engine_settings;

// Opt-in changes to what a run renders and prints; the defaults leave every
// byte of the output and of the console text as it is.
struct SongSettings {
    uint32_t tail_frames = 0;     // frames rendered after the last event, with no new events (both passes)
    bool progress_line = true;    // the rendering pass's per-event progress line on the console
};

extern SongSettings song_settings;
