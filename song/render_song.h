// render_song: the song renderer the driver calls twice, as the counting pass
// (capacity 0) and as the rendering pass.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/common.h"

// Why a song could not be loaded.
enum class LoadFailure : uint32_t {
    None = 0,
    AllocChannels,
    AllocNes,
    AllocFm,
    Open,            // detail: system error code
    Map,             // detail: system error code
    View,            // detail: system error code
    NotRecognised,
    HeaderLength,
    Format,
    FrameDivision,
    ChunkNotMTrk,    // detail: 1-based track number
    TooManyTracks,   // detail: declared count
    TooManyRayTracks,// detail: declared count
};

struct SongOutcome {
    LoadFailure failure = LoadFailure::None;
    uint32_t detail = 0;
    uint64_t frames_wide = 0;   // frames of the pass, counted without wrapping
    bool overflow = false;      // the rendering pass stopped at its capacity
    bool interrupted = false;   // stopped by song_stop_request
    // What the FM renderer did (rendering pass), for --stats and the benchmark.
    uint64_t fm_voice_frames_rendered = 0;   // voice-frames computed operator by operator
    uint64_t fm_voice_frames_replayed = 0;   // voice-frames copied from stretches rendered before
    uint64_t fm_cache_bytes = 0;             // peak bytes held by the stretch cache
};

// Set (to the signal number) from a signal handler to stop a pass at the
// next event or block of frames; the frames rendered so far stay valid.
extern std::atomic<int> song_stop_request;

// Renders the song at `path`; capacity 0 makes it the counting pass, which
// prints nothing. Returns the frames produced (0 when the song cannot be
// loaded). `published`, when given, receives the number of frames written
// so far after every chunk.
uint32_t render_song(const char* path, uint32_t capacity, uint32_t rate, StereoFrame* output,
                     SongOutcome* outcome = nullptr, std::atomic<uint32_t>* published = nullptr);

// Prints the loader's message for a failure (as the rendering pass does).
void print_load_failure(const SongOutcome& outcome);
