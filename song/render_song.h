// render_song: the song renderer the driver calls twice, as the counting pass
// (capacity 0) and as the rendering pass.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common.h"
#include "core/console.h"
#include "core/settings.h"
#include "core/stop_flag.h"
#include "channel/channel_table.h"
#include "song/track_table.h"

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
    Empty,           // detail: EINVAL, which the console line shows as for Map
};

// Where a pass reads the song: the file at `path`, or `size` bytes the
// caller holds for the length of the pass (when `bytes` is not null).
struct SongSource {
    const char* path = nullptr;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
};

struct FmNoteLog;

// One pass over a song. The counting pass (capacity 0) prints nothing but the
// note of a song without frames; the rendering pass writes `capacity` frames
// at most into `output` and prints the loader's and the timeline's lines.
struct SongPass {
    SongSource song;
    const RunSettings* settings = nullptr;         // SAMPLE_RATE is the pass's rate
    SynthKind default_synth = SynthKind::NesPulse;  // the melodic channels' kind: the counting pass's choice
    uint32_t capacity = 0;
    StereoFrame* output = nullptr;
    Console* console = nullptr;
    const StopFlag* stop = nullptr;                 // may be null
    std::atomic<uint32_t>* published = nullptr;     // frames written so far, after every block; may be null
    FmNoteLog* note_log = nullptr;                  // a counting pass that logs the FM notes for the renderer
};

// The most voices of each kind that sounded at once.
struct VoicePeaks {
    uint32_t pulse = 0, triangle = 0, noise = 0, fm = 0, ssg = 0;
};

struct SongOutcome {
    LoadFailure failure = LoadFailure::None;
    uint32_t detail = 0;
    uint32_t frames = 0;        // frames produced, wrapping like the original count (0 when not loaded)
    uint64_t frames_wide = 0;   // frames of the pass, counted without wrapping
    bool overflow = false;      // the rendering pass stopped at its capacity
    bool interrupted = false;   // stopped by the pass's stop flag
    // The melodic channels' kind the song's polyphony asks for, chosen when
    // every track has played to its end; otherwise the pass's own.
    SynthKind synth = SynthKind::NesPulse;
    SongFormat format = SongFormat::Smf;
    uint16_t smf_format = 0;   // the SMF header's format word
    uint32_t tracks = 0;       // track count of the song
    VoicePeaks peaks;
    ModuleMode module_mode = ModuleMode::GM;   // the last one the song selected
    // What the FM renderer did (rendering pass), for --stats and the benchmark.
    uint64_t fm_voice_frames_rendered = 0;   // voice-frames computed operator by operator
    uint64_t fm_voice_frames_replayed = 0;   // voice-frames copied from stretches rendered before
    uint64_t fm_cache_bytes = 0;             // peak bytes held by the stretch cache
    uint64_t fm_jobs_posted = 0;             // stretches of notes to come handed out to render ahead
};

// Runs one pass (see SongPass).
SongOutcome render_song(const SongPass& pass);

// Prints the loader's message for a failure (as the rendering pass does).
void print_load_failure(Console& console, const SongOutcome& outcome);
// "GM", "GM2", "XG", "GS", or "unknown".
const char* module_mode_name(ModuleMode mode);

// The failure's reason in one English line, e.g. "cannot open the song: No such file or directory".
std::string load_failure_reason(const SongOutcome& outcome);
