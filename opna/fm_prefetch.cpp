#include "opna/fm_prefetch.h"

#include <algorithm>
#include <new>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Renders the job's stretch towards its target a piece at a time, as long
// as the calling thread does not ask for it back.
void run_prefetch_job(PrefetchJob& j, uint32_t rate) {
    Stretch& s = j.shadow;
    uint64_t rendered = 0;
    while (s.length < j.target && !s.freed && !j.stop.load(std::memory_order_relaxed)) {
        s.target = std::min(j.target, s.length + kPrefetchPiece);
        extend_stretch(s, rate);
        rendered += s.rendered;
        j.published.store(s.length, std::memory_order_release);
        if (s.rendered == 0) break;
    }
    j.rendered = rendered;
}

bool later(const FmPrefetch::Queued& a, const FmPrefetch::Queued& b) { return a.due > b.due; }

void prefetch_thread(FmPrefetch* p) {
    for (;;) {
        uint32_t number;
        {
            std::unique_lock<std::mutex> hold(p->lock);
            p->wake.wait(hold, [p] { return p->quitting || p->queued != 0; });
            if (p->quitting) return;
            std::pop_heap(p->queue, p->queue + p->queued, later);
            number = p->queue[--p->queued].job;
        }
        PrefetchJob& j = p->jobs[number];
        uint32_t expected = kJobQueued;
        if (!j.state.compare_exchange_strong(expected, kJobRunning, std::memory_order_acq_rel)) continue;
        run_prefetch_job(j, p->rate);
        j.state.store(kJobDone, std::memory_order_release);
    }
}

// One more thread while the queue holds more jobs than there are threads
// (the first with the first job), up to thread_count: a render soon over
// makes few. A thread that cannot be made ends the growing.
void grow_threads(FmPrefetch& p, uint32_t queued) {
    if (p.made >= p.thread_count || (p.made != 0 && queued <= p.made)) return;
    try {
        p.threads[p.made] = std::thread(prefetch_thread, &p);
        ++p.made;
    } catch (const std::system_error&) {
        p.thread_count = p.made;
    } catch (const std::bad_alloc&) {
        p.thread_count = p.made;
    }
}

void pause_briefly(uint32_t round) {
#if defined(__x86_64__)
    if (round < 64) {
        _mm_pause();
        return;
    }
#endif
    (void)round;
    std::this_thread::yield();
}

// Queues a job that renders `s` (the calling thread's) on towards `want`
// frames, at most kPrefetchJobFrames of them, within the room that can be
// had; a note that keys on at song frame `due` needs them (frame f of the
// stretch at due + f). False when there is nothing to do, or no room or job
// for it.
bool queue_job(FmPrefetch& p, StretchCache& cache, CursorSet in_use, Stretch& s, uint32_t want, uint64_t due) {
    if (p.thread_count == 0 || p.free_count == 0 || s.freed || s.length >= want) return false;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.queued == kPrefetchQueue) return false;
    }
    const uint32_t number = p.free_jobs[--p.free_count];
    PrefetchJob& j = p.jobs[number];
    s.job = &j;   // first, so that making room never evicts the stretch itself
    uint32_t target = s.length + std::min(want - s.length, kPrefetchJobFrames);
    target = std::min(target, reserve_room(cache, s, target, in_use));
    if (target <= s.length) {
        s.job = nullptr;
        p.free_jobs[p.free_count++] = number;
        return false;
    }
    j.stretch = &s;
    j.target = target;
    j.planned = target - s.length;
    j.wants.frames = want;
    j.wants.due = due;
    j.wants.release_count = 0;
    j.rendered = 0;
    j.shadow = s;
    j.published.store(s.length, std::memory_order_relaxed);
    j.stop.store(false, std::memory_order_relaxed);
    ++p.in_flight;
    p.frames_in_flight += j.planned;
    j.state.store(kJobQueued, std::memory_order_release);
    // A stretch a slot plays now is needed now, whichever later note wants it.
    const uint64_t needed = stretch_in_use(s, in_use) ? p.now : due + s.length;
    uint32_t waiting;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.queue[p.queued++] = FmPrefetch::Queued{needed, number};
        std::push_heap(p.queue, p.queue + p.queued, later);
        waiting = p.queued;
    }
    grow_threads(p, waiting);
    p.wake.notify_one();   // one thread for each job
    return true;
}

// The most frames of a note or release rendered ahead. Once the cache evicts,
// only the start of each: enough that the note does not hold up the blocks
// it starts in, while a forecast that misses wastes little and evicts little.
uint32_t most_wanted(const StretchCache& cache) { return cache.arena_full ? kPrefetchFullFrames : kPrefetchOpenFrames; }

// The stretch that starts from `start` is wanted `want` frames long by a note
// keying on at song frame `due`: a job for it, or when it has one, the job
// goes on that far after it.
bool want_stretch(FmPrefetch& p, StretchCache& cache, CursorSet in_use, const FmVoiceState& start, uint64_t hash,
                  uint32_t want, uint64_t due, Stretch** found) {
    Stretch* s = find_or_add_stretch(cache, start, hash, in_use);
    *found = s;
    if (s == nullptr) return false;
    if (s->job == nullptr) return queue_job(p, cache, in_use, *s, want, due);
    PrefetchJob& j = *s->job;
    if (want > j.wants.frames) {
        j.wants.frames = want;
        j.wants.due = due;
    }
    return false;
}

// The release of a note keyed off `at` frames into stretch `s` (the calling
// thread's, rendered that far), at song frame `due`: wanted from the state
// the voice will have then (the frames re-simulated to find it count as
// rendered) until its sounding carriers' releases have run out.
bool queue_release(FmPrefetch& p, StretchCache& cache, CursorSet in_use, Stretch& s, uint32_t at, uint64_t due) {
    if (s.length <= at && s.freed) return false;   // the voice ends before its key off
    FmVoice record{};
    Cursor cur{&s, nullptr, at, true};
    p.resimulated += materialize(record, cur, p.rate);
    // As fm_note keys a slot off.
    record.voice_status = static_cast<uint8_t>(record.voice_status | kStatusKeyOff);
    record.release_start = record.sample_clock;
    uint32_t lasts = 0;
    for (int k = 0; k < 4; ++k)
        if (record.voice_status & carrier_bit(k)) lasts = std::max(lasts, record.operators[k].release_samples);
    Stretch* found = nullptr;
    return want_stretch(p, cache, in_use, record, fm_state_hash(record), std::min(lasts, most_wanted(cache) - 2) + 2,
                        due, &found);
}

// The note of hint `number`: its stretch wanted as long as it lasts, and its
// release once the stretch reaches the key off (queued now when it does).
bool queue_note(FmPrefetch& p, StretchCache& cache, CursorSet in_use, uint32_t number) {
    const FmKeyHint& h = p.log.hints[number];
    const uint32_t want = std::min(h.frames, most_wanted(cache));
    Stretch* s = nullptr;
    const bool queued =
        want_stretch(p, cache, in_use, p.log.states[h.state], p.log.hashes[h.state], want, h.frame, &s);
    if (s == nullptr || !h.keyed_off) return queued;
    if (s->job != nullptr) {
        NotesWant& w = s->job->wants;
        // A key off at the same frame of the stretch leads to the same release.
        for (uint32_t k = 0; k < w.release_count; ++k)
            if (w.release_at[k] == h.frames) return queued;
        if (w.release_count < kJobReleases) {
            w.release_at[w.release_count] = h.frames;
            w.release_due[w.release_count++] = h.frame + h.frames;
        }
        return queued;
    }
    if (s->length >= h.frames) return queue_release(p, cache, in_use, *s, h.frames, h.frame + h.frames) || queued;
    return queued;
}

// A job for the rest of what a stretch's notes want, with their releases.
void go_on(FmPrefetch& p, StretchCache& cache, CursorSet in_use, const Resume& rest) {
    Stretch& s = *rest.stretch;
    if (queue_job(p, cache, in_use, s, rest.wants.frames, rest.wants.due)) s.job->wants = rest.wants;
}

// Gives the job's stretch back to the calling thread: the job's record's
// length, tail and end become the stretch's. Queues the releases the
// stretch now reaches, and a job for the rest of what the notes want, which
// takes the releases still to come; for a stretch claimed in a run of
// frames (`claimed`), whose voices render it on in that run, that job is
// queued at the next run instead. The job stays on the stretch until the
// releases are queued, so that making room for them never evicts it.
uint64_t retire(FmPrefetch& p, StretchCache& cache, CursorSet in_use, PrefetchJob& j, bool claimed) {
    Stretch& s = *j.stretch;
    uint64_t rendered = 0;
    if (j.state.load(std::memory_order_relaxed) == kJobDone) {
        rendered = j.rendered;
        s.length = j.shadow.length;
        s.tail = j.shadow.tail;
        s.tail_segment = j.shadow.tail_segment;
        s.freed = j.shadow.freed;
    }
    if (s.freed) trim_room(cache, s);
    // The releases reached are queued; the others stay wanted.
    Resume rest{&s, j.wants};
    NotesWant& w = rest.wants;
    uint32_t kept = 0;
    for (uint32_t k = 0; k < w.release_count; ++k) {
        if (s.length >= w.release_at[k]) {
            queue_release(p, cache, in_use, s, w.release_at[k], w.release_due[k]);
        } else if (!s.freed) {
            w.release_at[kept] = w.release_at[k];
            w.release_due[kept++] = w.release_due[k];
        }
    }
    w.release_count = kept;
    s.job = nullptr;
    p.frames_in_flight -= j.planned;
    j.state.store(kJobFree, std::memory_order_relaxed);
    p.free_jobs[p.free_count++] = static_cast<uint32_t>(&j - p.jobs);
    --p.in_flight;
    if (w.frames <= s.length || s.freed) return rendered;
    if (!claimed) {
        go_on(p, cache, in_use, rest);
    } else if (p.resume_count < kPrefetchResumes) {
        p.resumes[p.resume_count++] = rest;
    }
    return rendered;
}

uint64_t take_resimulated(FmPrefetch& p) {
    const uint64_t n = p.resimulated;
    p.resimulated = 0;
    return n;
}

// Calls the stretch's job off, or stops it and waits for it, and takes it
// back. Returns the frames rendered.
uint64_t claim(FmPrefetch& p, StretchCache& cache, Stretch& s, CursorSet in_use) {
    PrefetchJob& j = *s.job;
    uint32_t expected = kJobQueued;
    if (!j.state.compare_exchange_strong(expected, kJobCalledOff, std::memory_order_acq_rel)) {
        j.stop.store(true, std::memory_order_relaxed);
        for (uint32_t round = 0; j.state.load(std::memory_order_acquire) != kJobDone; ++round) pause_briefly(round);
    }
    const uint64_t rendered = retire(p, cache, in_use, j, true);
    return rendered + take_resimulated(p);
}

}  // namespace

void prefetch_open(FmPrefetch& p, FmForecast forecast, void* context, uint32_t threads) {
    p.forecast = forecast;
    p.forecast_context = context;
    p.next_hint = 0;
    p.thread_count = std::min(threads, kPrefetchThreadsMost);
    p.free_count = 0;
    for (uint32_t k = kPrefetchJobs; k-- > 0;) p.free_jobs[p.free_count++] = k;
}

void prefetch_close(FmPrefetch& p) {
    if (p.made == 0) return;
    for (PrefetchJob& j : p.jobs) j.stop.store(true, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.quitting = true;
    }
    p.wake.notify_all();
    for (uint32_t k = 0; k < p.made; ++k) p.threads[k].join();
    p.made = 0;
    p.thread_count = 0;
}

uint64_t prefetch_step(FmPrefetch& p, StretchCache& cache, CursorSet in_use, uint64_t now) {
    if (p.thread_count == 0) return 0;
    if (!p.forecast_asked) {
        p.forecast_asked = true;
        if (!p.forecast(p.forecast_context, p.log) || p.log.hints.empty()) {
            p.thread_count = 0;   // nothing to render ahead
            return 0;
        }
    }
    p.now = now;
    // The stretches claimed in the last run go on first: a slot still plays
    // each (so none has been evicted), unless its voice has ended.
    for (uint32_t k = 0; k < p.resume_count; ++k) {
        const Resume& rest = p.resumes[k];
        if (rest.stretch->job == nullptr && stretch_in_use(*rest.stretch, in_use)) go_on(p, cache, in_use, rest);
    }
    p.resume_count = 0;
    uint64_t taken = 0;
    if (p.in_flight != 0)
        for (PrefetchJob& j : p.jobs)
            if (j.state.load(std::memory_order_acquire) == kJobDone) taken += retire(p, cache, in_use, j, false);
    const std::vector<FmKeyHint>& hints = p.log.hints;
    // Once the cache evicts, a stretch rendered far ahead may be evicted
    // before its note comes, and others with it: notes are handed out only a
    // short way ahead.
    const uint64_t ahead = cache.arena_full ? kPrefetchAheadFramesFull : kPrefetchAheadFrames;
    const uint64_t most = cache.arena_full ? kPrefetchFramesInFlightFull : kPrefetchFramesInFlight;
    while (p.next_hint < hints.size() && hints[p.next_hint].frame < now + ahead &&
           p.free_count > kJobsForReleases && p.frames_in_flight < most) {
        const uint32_t number = static_cast<uint32_t>(p.next_hint++);
        const FmKeyHint& h = hints[number];
        if (h.frame <= now || h.frames == 0) continue;   // the note has begun, or is gone at once
        queue_note(p, cache, in_use, number);
    }
    return taken + take_resimulated(p);
}

bool prefetch_serves(FmPrefetch& p, StretchCache& cache, Stretch& s, uint32_t need, CursorSet in_use,
                     uint64_t& rendered) {
    PrefetchJob& j = *s.job;
    const uint32_t state = j.state.load(std::memory_order_acquire);
    // Strictly beyond: the checkpoint at a slot's next position is written.
    if ((state == kJobQueued || state == kJobRunning) && j.published.load(std::memory_order_acquire) > need)
        return true;
    rendered += claim(p, cache, s, in_use);
    return false;
}

uint32_t stretch_available(const Stretch& s) {
    return s.job != nullptr ? s.job->published.load(std::memory_order_acquire) : s.length;
}

