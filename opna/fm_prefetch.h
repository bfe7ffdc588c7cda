// Private to the FM block renderer: the stretches of notes still to come,
// rendered ahead of them as background tasks on a TaskRunner
// (core/worker_pool.h; in a render, the rendering pass's worker pool). The
// rules every job keeps: opna/fm_render_contract.h.
//
// A pass that renders nothing forecasts the song's FM notes first
// (opna/fm_note_log.h). While the song renders, the block renderer hands the
// notes that key on next to the runner: each note's stretch (found or added
// in the stretch cache by the state it will start from) is rendered as far as
// the note lasts, kPrefetchJobFrames at a time, the job needed soonest first,
// and once the stretch reaches the key off, the stretch of the release from
// there. When the note comes, its voice finds the stretch rendered and
// replays it.
//
// A job renders on from the stretch's end into segments reserved for it
// before it is posted, through an end record of its own, and publishes the
// length it has reached after every piece of kPrefetchPiece frames. A voice
// that needs frames beyond the published length claims the stretch: the job
// is taken back from the runner (not started: it never runs; running: it ends
// after its piece) and its end record becomes the stretch's. A stretch with a
// job is never evicted and its room never changes.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/worker_pool.h"
#include "opna/fm_note_log.h"
#include "opna/fm_stretch_cache.h"

constexpr uint32_t kPrefetchJobs = 256;
constexpr uint32_t kJobsForReleases = 64;                 // jobs kept for the releases of notes handed out
constexpr uint64_t kPrefetchAheadFrames = 1u << 21;       // how far ahead notes are handed out
constexpr uint64_t kPrefetchFramesInFlight = 1u << 21;    // the most frames the queued jobs may still render
constexpr uint64_t kPrefetchAheadFramesFull = 1u << 16;   // the same once the cache evicts
constexpr uint64_t kPrefetchFramesInFlightFull = 1u << 19;
constexpr uint32_t kPrefetchJobFrames = 1u << 16;         // the most one job renders (a longer note takes several)
constexpr uint32_t kPrefetchOpenFrames = 1u << 22;        // the most of a note or release rendered ahead
constexpr uint32_t kPrefetchFullFrames = 1u << 18;        // the same once the cache evicts
constexpr uint32_t kPrefetchPiece = 512;                  // frames between two looks at the stop request
constexpr uint32_t kPrefetchResumes = 64;                 // stretches claimed in one run that go on after it
constexpr uint32_t kJobReleases = 16;                     // notes' key offs a job's stretch may lead to

// What the notes that play a stretch want of it: its length, and the
// releases to queue once it reaches their key offs.
struct NotesWant {
    uint32_t frames;                     // the most any of them plays
    uint64_t due;                        // the song frame where the note that plays the most keys on
    uint32_t release_count;
    uint32_t release_at[kJobReleases];   // frames of the stretch where notes key off
    uint64_t release_due[kJobReleases];  // and the frames of the song where they do
};

// One stretch rendered on ahead. Its task's life is the table of
// core/worker_pool.cpp; idle, the job is free.
struct PrefetchJob {
    BackgroundTask task;
    // The task's: the end record it renders on (a copy of the stretch's when
    // posted, handed back when taken back) and what it has rendered.
    StretchEnd end;
    uint64_t rendered;
    std::atomic<uint32_t> published{0};  // end.length as far as readers may read
    // Set before posting, read-only while the task runs.
    uint32_t target;
    uint32_t rate;
    // The calling thread's.
    Stretch* stretch;
    uint32_t planned;                    // frames it was posted to render
    NotesWant wants;                     // beyond the target: the next job's, once this one is done
};

// What a stretch's notes still want once its job is taken back.
struct Resume {
    Stretch* stretch;
    NotesWant wants;
};

struct FmPrefetch {
    FmForecast forecast = nullptr;       // asked for the song's notes as the first block renders
    void* forecast_context = nullptr;
    bool forecast_asked = false;
    TaskRunner runner;
    bool on = false;                     // notes are rendered ahead
    bool paused = false;                 // until prefetch_resume
    FmNoteLog log;
    size_t next_hint = 0;
    uint64_t now = 0;                    // the song frame of the current run
    uint32_t rate = 0;                   // the song's, set by the renderer
    uint32_t in_flight = 0;              // jobs not free
    uint64_t posted = 0;                 // jobs the runner took, for the counts
    uint64_t frames_in_flight = 0;       // frames the jobs not free were posted to render
    uint64_t resimulated = 0;            // frames re-simulated to find releases' states, not yet counted
    Resume resumes[kPrefetchResumes];    // stretches claimed in the last run of frames
    uint32_t resume_count = 0;
    PrefetchJob jobs[kPrefetchJobs];
    uint32_t free_jobs[kPrefetchJobs];
    uint32_t free_count = 0;
};

// At the first run of frames the forecast is asked for the song's notes; the
// jobs go to `runner`.
void prefetch_open(FmPrefetch& p, FmForecast forecast, void* context, TaskRunner runner);
// Takes every job back from the runner.
void prefetch_close(FmPrefetch& p);
// Renders nothing ahead until prefetch_resume (a state is restored, and the
// pass renders on to a frame sought): every job is taken back and its
// stretch given back to the calling thread (as a claim does). The forecast
// is kept.
void prefetch_pause(FmPrefetch& p, StretchCache& cache, CursorSet in_use);
// The pass goes on from song frame `now`: the forecast's notes are handed
// out again from the first that keys on after it.
void prefetch_resume(FmPrefetch& p, uint64_t now);

// At the start of each run of frames, `now` frames into the song: takes the
// finished jobs back, queues the releases of the notes they rendered, and
// hands out the notes that come next. Returns the voice frames rendered by
// the jobs taken back.
uint64_t prefetch_step(FmPrefetch& p, StretchCache& cache, CursorSet in_use, uint64_t now);

// A slot playing stretch `s`, which has a job, needs its frames up to `need`:
// true while the job has published frames beyond that (it goes on);
// otherwise the stretch is claimed and taken back, its frames rendered
// added to `rendered`.
bool prefetch_serves(FmPrefetch& p, StretchCache& cache, Stretch& s, uint32_t need, CursorSet in_use,
                     uint64_t& rendered);
