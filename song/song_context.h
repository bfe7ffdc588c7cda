// The working state of one render_song call.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/common.h"
#include "core/console.h"
#include "core/settings.h"
#include "core/stop_flag.h"
#include "core/worker_pool.h"
#include "channel/mix.h"
#include "channel/channel_table.h"
#include "nes/nes_apu.h"
#include "opna/fm_apu.h"
#include "song/track_table.h"

constexpr uint16_t kNoRecord = 0xFFFF;
constexpr uint32_t kRayVoiceRecordSize = 52;
// The voice area's size is a 16-bit word: at most 1,260 records.
constexpr uint32_t kMaxRayVoiceRecords = 0xFFFF / kRayVoiceRecordSize;

struct RayState {
    uint32_t voice_area_pos;
    uint32_t voice_area_size;      // cut at the end of the file
    uint32_t envelope_area_pos;
    uint32_t envelope_area_size;   // cut at the end of the file
    uint8_t track_volume[kRayTracks];
    uint8_t last_note[kRayTracks];
    // The records indexed by voice number when the song is loaded, so that a
    // note's look-up costs the same whatever the areas' sizes.
    uint16_t envelope_record[256];   // offset in the envelope area of the record the search finds, or kNoRecord
    uint16_t first_voice_record[256];                  // first voice record of each number, or kNoRecord
    uint16_t next_voice_record[kMaxRayVoiceRecords];   // the next record of the same number in file order, or kNoRecord
};

// The text of each track's last printed count, kept by the pass that prints
// the progress line. The line is built at every event from every track's
// count, but between two events only one track's count moves, so the others'
// digits are reused: formatting them all each time would cost more than
// rendering a song of many busy tracks.
struct ProgressDigits {
    uint32_t count[kMaxTracks];
    char text[kMaxTracks][11];
    uint8_t length[kMaxTracks];   // 0: not formatted yet
};

// Where the timeline is: the stage of its loop and what the stage carries,
// so that a rendering pass can stop after any block and go on from there.
enum class TimelineStage : uint8_t {
    SmfNext,     // the next SMF event: its delta's chunk first
    SmfEvent,    // the SMF chunk is rendered: its event, and the next delta
    RayNext,     // the next RAY command, then its delta's chunk
    RayDeltas,   // the RAY chunk is rendered: its delta leaves every track's
    EventsDone,  // every track has ended: the synthesizer choice, then the tail
    TailBlock,   // tail "auto": the next block of the tail
    Chunk,       // a chunk under way, rendered block by block
    Finish,      // the song's end: the rendering pass's closing lines
    Done,
};

struct TimelineCursor {
    TimelineStage stage;
    TimelineStage after;     // Chunk: the stage that follows it
    int32_t current;         // the track whose event comes next, -1 for none
    uint32_t delta;          // SMF: the current track's pending delta; RAY: the chunk's delta
    uint32_t chunk_left;     // Chunk: frames still to render (an empty chunk still renders one empty block)
    uint32_t tail_left;      // tail "auto": frames of the tail not yet begun
};

struct SongContext {
    ByteCursor song;                  // the whole song file, as read
    TrackTable tracks;
    RayState ray;
    ChannelTable* table;
    NesApu* nes;
    FmApu* fm;
    FmRenderer* fm_renderer;          // rendering pass only
    bool rendering;                   // capacity != 0
    const RunSettings* settings;
    Console* console;
    const StopFlag* stop;             // may be null
    SynthKind default_synth;          // the melodic channels' kind this pass started with
    SynthKind chosen_synth;           // the kind the song's polyphony asks for, once every track has ended
    uint32_t rate;
    uint32_t capacity_left;
    StereoFrame* output_position;
    uint32_t frames_total;            // the pass's result, wraps like the original count
    uint64_t frames_wide;             // the same count without wrapping
    std::atomic<uint32_t>* published; // frames written so far, for the preview; may be null
    WorkerPool* pool;                 // rendering pass only; may be null
    MixScratch* mix_scratch;          // for mixing channels side by side; may be null
    bool interrupted;                 // the pass was stopped by its stop flag
    ProgressDigits progress;          // the progress line's cached digits
    TimelineCursor cursor;            // where run_timeline / timeline_step are
};
