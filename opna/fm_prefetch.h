// Rendering the stretches of notes still to come, on threads of their own.
//
// A pass that renders nothing logs the song's FM notes first (the note log,
// opna/fm_note_log.h). While the song renders, the block renderer hands the
// notes that key on next to these threads: each note's stretch (found or
// added in the stretch cache by the state it will start from) is rendered as
// far as the note lasts, kPrefetchJobFrames at a time, the job needed soonest
// first, and once the stretch reaches the key off, the stretch of the release
// from there. When the note comes, its voice finds the stretch already
// rendered and replays it. The threads work beside the worker pool's batches,
// so a new note no longer holds up the block it starts in.
//
// Who touches a stretch: while a job is on it (Stretch::job), its thread
// renders on from the stretch's end into the segments reserved for it,
// through a copy of the record, and publishes the length it has reached
// after every kPrefetchPiece frames. The calling thread's record keeps the
// length and tail it had; slots may go on playing the stretch, reading only
// frames below the published length. A voice that needs frames beyond it
// claims the stretch: a job not started is called off, a running one is told
// to stop and is waited for (it stops within kPrefetchPiece frames). A job
// done, or claimed, is taken back: its record's length, tail and end become
// the stretch's. A stretch with a job is never evicted and its room never
// changes. Memory is still taken only on the calling thread: a job's room is
// reserved before it is queued.
//
// Exact either way: whoever renders a stretch renders the same frames from
// the same state. The counts --stats prints depend on timing, since a
// claimed job leaves the rest of its note to the blocks.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "opna/fm_note_log.h"
#include "opna/fm_stretch_cache.h"

constexpr uint32_t kPrefetchJobs = 256;
constexpr uint32_t kJobsForReleases = 64;                 // jobs kept for the releases of notes handed out
constexpr uint32_t kPrefetchQueue = 1024;
constexpr uint32_t kPrefetchThreadsMost = 8;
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

enum : uint32_t { kJobFree, kJobQueued, kJobRunning, kJobDone, kJobCalledOff };

// What the notes that play a stretch want of it: its length, and the
// releases to queue once it reaches their key offs.
struct NotesWant {
    uint32_t frames;                     // the most any of them plays
    uint64_t due;                        // the song frame where the note that plays the most keys on
    uint32_t release_count;
    uint32_t release_at[kJobReleases];   // frames of the stretch where notes key off
    uint64_t release_due[kJobReleases];  // and the frames of the song where they do
};

struct PrefetchJob {
    Stretch* stretch;
    // The job's thread renders into the stretch's segments through a copy of
    // its record, and publishes how far it has come; the calling thread's
    // record keeps the length and tail it had, and takes the copy's once
    // the job is done.
    Stretch shadow;
    std::atomic<uint32_t> published{0};
    uint32_t target;
    uint32_t planned;                    // frames it was queued to render
    NotesWant wants;                     // beyond the target: the next job's, once this one is done
    uint64_t rendered;                   // written by the job's thread before kJobDone
    std::atomic<uint32_t> state{kJobFree};
    std::atomic<bool> stop{false};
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
    FmNoteLog log;
    size_t next_hint = 0;
    uint64_t now = 0;                    // the song frame of the current run
    uint32_t rate = 0;                   // the song's, set by the renderer
    uint32_t thread_count = 0;           // the most threads; 0: no prefetching
    uint32_t made = 0;                   // threads made so far
    uint32_t in_flight = 0;              // jobs not free
    uint64_t frames_in_flight = 0;       // frames the jobs not free were queued to render
    uint64_t resimulated = 0;            // frames re-simulated to find releases' states, not yet counted
    Resume resumes[kPrefetchResumes];    // stretches claimed in the last run of frames
    uint32_t resume_count = 0;
    PrefetchJob jobs[kPrefetchJobs];
    uint32_t free_jobs[kPrefetchJobs];
    uint32_t free_count = 0;
    std::thread threads[kPrefetchThreadsMost];
    // The queued jobs, under `lock`: a heap, the one needed soonest first.
    // A job called off and used again may stand in it twice: a thread runs
    // only a job it finds queued.
    struct Queued {
        uint64_t due;                    // the frame of the song where a voice will need it
        uint32_t job;
    };
    std::mutex lock;
    std::condition_variable wake;
    Queued queue[kPrefetchQueue];
    uint32_t queued = 0;
    bool quitting = false;
};

// At the first run of frames the forecast is asked for the song's notes, and
// up to `threads` threads start as the jobs come.
void prefetch_open(FmPrefetch& p, FmForecast forecast, void* context, uint32_t threads);
// Stops and joins the threads.
void prefetch_close(FmPrefetch& p);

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
