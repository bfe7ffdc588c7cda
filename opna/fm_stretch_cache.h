// Private to the FM block renderer: the stretch cache (opna/fm_render_block.cpp
// reads and extends it, opna/fm_prefetch.cpp renders into it ahead). What a
// stretch is, what it is keyed by and who may write it: opna/fm_render_contract.h.
//
// Memory: stretch records and segments of kSegmentFrames frames are carved
// from chunks of 4 MB, taken as the cache fills up to the budget, and given
// back when the cache closes. Once the budget is spent, the stretch that was
// played least recently and that no slot plays and no job renders is evicted
// to make room: its record and segments go to free lists and are used again.
// Everything that takes memory runs on the calling thread, before the batch
// (a stretch's room for the run is reserved ahead), so no task allocates. A
// stretch that cannot be given room renders only as far as it has; its
// voices render on live.
#pragma once
#include <cstdint>
#include <vector>

#include "opna/fm_apu.h"
#include "opna/fm_operator.h"

constexpr uint32_t kCheckpointFrames = 64;
constexpr uint32_t kSegmentFrames = 2048;

struct OperatorProgress {
    double envelope_level;
    double output;
    double previous_sine;
    EnvelopeState envelope_state;
    uint32_t state_start;
};

// A checkpoint: the fields rendering changes (the freeing of a slot aside).
struct VoiceProgress {
    OperatorProgress op[4];
    uint32_t sample_clock;
    uint8_t voice_status;
};

struct Segment {
    Segment* next;
    uint32_t first;               // stretch frame of levels[0], a multiple of kSegmentFrames
    VoiceProgress checkpoints[kSegmentFrames / kCheckpointFrames];
    double levels[kSegmentFrames];   // the algorithm's output per frame, before the velocity scale
};

struct PrefetchJob;
struct Stretch;

// How far a stretch is rendered and the state there: what extend_stretch
// moves on. A render-ahead job works on a copy of its own and hands it back.
struct StretchEnd {
    FmVoiceState tail;            // the state at frame `length`, or the cleared state when freed
    Segment* tail_segment;        // the one that takes frame `length`; null when length == room
    uint32_t length;              // frames rendered
    bool freed;                   // the voice ends in frame length - 1
};

// What the cache owns of a stretch: its key, its memory and its place in the
// eviction order.
struct StretchStore {
    FmVoiceState start;           // the key
    uint64_t hash;
    Stretch* chain;               // the bucket's next, or the free list's
    Stretch* newer;               // the cache's list, most recently played first
    Stretch* older;
    Segment* first_segment;
    Segment* last_segment;
    uint32_t room;                // frames the segments hold
};

struct Stretch {
    StretchStore store;           // the cache's
    StretchEnd end;               // the calling thread's; while a job is on, as it was when the job began
    uint32_t heard;               // frames some voice has taken from it (for the counts)
    PrefetchJob* job;             // rendering it on ahead (opna/fm_prefetch.h), or null
};

// Where a slot is in the stretch it plays.
struct Cursor {
    Stretch* stretch;
    Segment* segment;             // a segment at or before the one holding `pos`, or null
    uint32_t pos;
    bool stale;                   // the slot's record is older than `pos`
};

inline void drop_cursor(Cursor& cur) { cur = Cursor{nullptr, nullptr, 0, false}; }

struct ArenaChunk;

struct StretchCache {
    uint64_t budget;
    uint64_t chunk_bytes;                     // 4 MB, or the budget when smaller
    ArenaChunk* chunks = nullptr;             // every chunk taken, the one being carved first
    uint64_t carved = 0;                      // bytes carved from the first chunk
    uint64_t arena_bytes = 0;                 // the chunks' size together
    bool arena_full = false;                  // no further chunk fits the budget (or can be had)
    Segment* free_segments = nullptr;
    Stretch* free_stretches = nullptr;
    Stretch* newest = nullptr;
    Stretch* oldest = nullptr;
    uint64_t evicted = 0;                     // stretches evicted
    std::vector<Stretch*> buckets;
};

// The slots' cursors: the stretches they play are never evicted.
struct CursorSet {
    const Cursor* cursors;
    int count;
};

// Some slot plays the stretch.
bool stretch_in_use(const Stretch& s, CursorSet set);

// The frames of the stretch that may be read: its length, or while a job
// renders it on (opna/fm_prefetch.h), the length the job has published.
uint32_t stretch_available(const Stretch& s);

void open_stretch_cache(StretchCache& cache, uint64_t budget_bytes);
void close_stretch_cache(StretchCache& cache);

// The voice's output cannot depend on the LFO (opna/fm_render_contract.h).
bool lfo_inert(const FmApu& fm, const FmVoice& v);

// The stretch that starts from the voice's state, added (empty) when there is
// none, evicting one when the budget is spent (never one a slot plays or a
// job renders); null when nothing can be evicted. Either way it becomes the
// most recently played.
Stretch* find_or_add_stretch(StretchCache& cache, const FmVoiceState& key, CursorSet in_use);
// The same for a key whose fm_state_hash is known.
Stretch* find_or_add_stretch(StretchCache& cache, const FmVoiceState& key, uint64_t hash, CursorSet in_use);

// Makes `s` the most recently played.
void touch_stretch(StretchCache& cache, Stretch& s);

// Gives the stretch room for at least `frames` frames where memory can be
// had, evicting stretches when the budget is spent; returns its room.
uint32_t reserve_room(StretchCache& cache, Stretch& s, uint32_t frames, CursorSet in_use);

// Gives back the segments past a freed stretch's end.
void trim_room(StretchCache& cache, Stretch& s);

// Renders on from `end` up to `target` frames (at most the stretch's room,
// which `end`'s segments hold) or the voice's end; returns the frames
// rendered. Touches nothing but `end` and its segments' frames from
// end.length on, so stretches are extended side by side.
uint32_t extend_stretch(StretchEnd& end, uint32_t target, uint32_t rate);

// extend_stretch a piece at a time, for a renderer that takes several voices
// together: start, then piece after piece (each rendered by the caller into
// `levels`, up to the next checkpoint), then finish, which returns what
// extend_stretch does.
struct StretchRun {
    StretchEnd* end;
    uint32_t target;
    FmVoice v;            // the voice as rendered so far
    VoiceConstants c;
    uint32_t length;
    Segment* seg;
    bool sounding;
};
void stretch_run_start(StretchRun& s, StretchEnd& end, uint32_t target);
// The next piece's frames (0: the run is done) and where its levels go.
uint32_t stretch_run_piece(StretchRun& s, double*& levels);
// After the caller rendered `done` frames of the piece into s.v.
void stretch_run_advance(StretchRun& s, uint32_t done, bool sounding);
uint32_t stretch_run_finish(StretchRun& s);

// The hash the cache keys states on.
uint64_t fm_state_hash(const FmVoiceState& v);

// Brings `record` (the slot's) to the cursor's position; returns the frames
// re-simulated for it.
uint32_t materialize(FmVoice& record, Cursor& cur, uint32_t rate);

// Adds up to `frames` frames of the cursor's stretch, scaled by `velocity` as
// rendering scales them, into `sum`, wrapping, and moves the cursor on.
// Returns the frames taken; adds those first heard before to `replayed`.
// The two halves of it: note_heard, then add_samples.
uint32_t take_samples(Cursor& cur, uint8_t velocity, uint32_t frames, int16_t* sum, uint64_t& replayed);

// The counting half: the frames the next add_samples(cur, frames) takes; adds
// those of them some voice took before to `replayed` and marks them heard.
// Moves nothing. It writes the stretch's `heard`, which every voice of the
// stretch shares, so the block renderer calls it on the calling thread.
uint32_t note_heard(const Cursor& cur, uint32_t frames, uint64_t& replayed);

// The adding half: touches only the cursor and `sum` (it reads the stretch),
// so voices of one stretch add side by side.
uint32_t add_samples(Cursor& cur, uint8_t velocity, uint32_t frames, int16_t* sum);
