// render_song: the song renderer the driver calls twice, as the counting pass
// (capacity 0) and as the rendering pass.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    // The pass is driven from different threads by turns (a stream read from a
    // player's callbacks): each call seats its own thread in the thread budget,
    // the pass holds no seat of its own.
    bool seat_per_call = false;
    uint64_t fm_cache_bytes = 0;                    // the FM stretch cache's budget; 0: the renderer's default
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

// A rendering pass in steps, which can go back: song_run_block renders the
// pass's next block (the blocks render_song renders, so the same frames), and
// a snapshot holds the pass's whole state between two blocks, to be restored
// into the same run and go on from there bit for bit. The FM renderer keeps
// its stretch cache across a restore (its replays equal live rendering);
// it renders notes ahead as render_song does, but not after a restore until
// song_run_render_ahead.
struct SongRun;

// A pass's state after `frame` frames, packed against the state it began with.
struct SongSnapshot {
    uint64_t frame = 0;
    std::vector<uint64_t> packed;
};

// Loads the song and sets the pass up as render_song does (a rendering pass:
// capacity not 0; `output` is not used). Null with the failure in `result`
// (printed to the pass's console).
SongRun* song_run_open(const SongPass& pass, SongOutcome& result);
void song_run_close(SongRun* run);
// Renders the next block into `out` (room for kBlockFrames frames); returns
// its frames, 0 once the pass has ended (song_run_ended: at the song's end,
// an overflow of the capacity or a stop).
uint32_t song_run_block(SongRun& run, StereoFrame* out);
bool song_run_ended(const SongRun& run);
// The pass was ended by its stop flag (a restore clears it).
bool song_run_interrupted(const SongRun& run);
// Frames rendered so far.
uint64_t song_run_frames(const SongRun& run);
// What the pass found so far, as render_song returns it at its end.
SongOutcome song_run_outcome(SongRun& run);
// False when memory runs out (the snapshot is then empty).
bool song_run_snapshot(SongRun& run, SongSnapshot& snapshot);
void song_run_restore(SongRun& run, const SongSnapshot& snapshot);
// Notes are rendered ahead again from the current frame on (after a
// restore, once the frame sought is reached: a seek renders on from its
// snapshot alone, rather than hand out notes it may leave at once).
void song_run_render_ahead(SongRun& run);
