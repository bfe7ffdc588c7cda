// What a render needs to know, made by its caller and handed down to the two
// passes as a value. The defaults are the command line's.
#pragma once
#include <cstdint>

#include "core/common.h"

struct RunSettings {
    // What the song is played with: the positional numbers and their named forms.
    uint32_t FORCE_NES = 8;        // polyphony threshold, 0..255
    int32_t SAMPLE_RATE = 44100;   // output rate in Hz
    uint16_t PSG_VOICES = 32;      // NES pulse voices in use, 0..255
    int32_t TRIANGLE_PART = -1;    // 0-based channel of the NES triangle, -1 = none
    int32_t DRUM_PART = 9;         // >= 0: drum channel; < 0: channel -DRUM_PART is silenced
    uint16_t NES_NOISES = 16;      // NES noise voices in use, 0..16

    // Opt-in changes to what a run renders and prints; the defaults leave
    // every byte of the output and of the console text as it is.
    uint32_t tail_frames = 0;      // frames rendered after the last event, with no new events (both passes)
    bool progress_line = true;     // the rendering pass's per-event progress line on the console
    bool tail_until_silent = false;   // the rendering pass ends the tail once every voice is done and the mix is silent
    uint16_t muted = 0;            // bit c: channel c is left out of the mix (its voices still play)

    // How the renderer may spend the machine. Nothing here changes a byte.
    uint32_t threads = 0;          // worker threads; 0: one per core (at most 8), 1: all on the calling thread
    bool fm_cache = true;          // replay FM voice stretches rendered before from the same state
    bool threads_at_once = false;  // start the threads with the first batch, not once the work proves long (tests)
    // The calling thread holds its seat in the process's thread budget for
    // the whole render (a song of --batch): the render's pools take none.
    bool thread_seated = false;
    // A render of this many frames or more (ten seconds at 44.1 kHz) has its
    // FM notes forecast and rendered ahead; a shorter one is over too soon
    // for the forecast to pay. Frames, not seconds: the work goes by frames.
    // Tests lower it.
    uint64_t fm_forecast_least_frames = 441000;
};
