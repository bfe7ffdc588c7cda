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
    Stretch& s = *j.stretch;
    uint64_t rendered = 0;
    while (s.length < j.target && !s.freed && !j.stop.load(std::memory_order_relaxed)) {
        s.target = std::min(j.target, s.length + kPrefetchPiece);
        extend_stretch(s, rate);
        rendered += s.rendered;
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

void start_threads(FmPrefetch& p) {
    p.started = true;
    uint32_t made = 0;
    for (; made < p.thread_count; ++made) {
        try {
            p.threads[made] = std::thread(prefetch_thread, &p);
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    p.thread_count = made;   // none made: no prefetching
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

// Queues a job that renders `s` (the calling thread's, played by no slot)
// on to `target`, within the room that can be had. False when there is
// nothing to do, or no room or job for it.
bool queue_job(FmPrefetch& p, StretchCache& cache, CursorSet in_use, Stretch& s, uint32_t target, uint64_t due) {
    if (p.free_count == 0 || s.freed || s.length >= target) return false;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.queued == kPrefetchQueue) return false;
    }
    const uint32_t number = p.free_jobs[--p.free_count];
    PrefetchJob& j = p.jobs[number];
    s.job = &j;   // first, so that making room never evicts the stretch itself
    target = std::min(target, reserve_room(cache, s, target, in_use));
    if (target <= s.length) {
        s.job = nullptr;
        p.free_jobs[p.free_count++] = number;
        return false;
    }
    j.stretch = &s;
    j.target = target;
    j.planned = target - s.length;
    j.release_count = 0;
    j.extend_to = 0;
    j.rendered = 0;
    j.stop.store(false, std::memory_order_relaxed);
    ++p.in_flight;
    p.frames_in_flight += j.planned;
    j.state.store(kJobQueued, std::memory_order_release);
    std::lock_guard<std::mutex> hold(p.lock);
    p.queue[p.queued++] = FmPrefetch::Queued{due, number};
    std::push_heap(p.queue, p.queue + p.queued, later);
    return true;
}

// A job for the stretch that starts from `start`: a release's, or a note's
// as far as it lasts (`frames`).
bool queue_stretch(FmPrefetch& p, StretchCache& cache, CursorSet in_use, const FmVoiceState& start, uint64_t hash,
                   uint32_t frames, uint64_t due, Stretch** found) {
    Stretch* s = find_or_add_stretch(cache, start, hash, in_use);
    *found = s;
    if (s == nullptr || s->job != nullptr || stretch_in_use(*s, in_use)) return false;
    return queue_job(p, cache, in_use, *s, frames, due);
}

// The release of a note keyed off `at` frames into stretch `s` (the calling
// thread's, rendered that far): a job from the state the voice will have
// then (the frames re-simulated to find it count as rendered).
bool queue_release(FmPrefetch& p, StretchCache& cache, CursorSet in_use, Stretch& s, uint32_t at, uint64_t due) {
    if (s.length <= at && s.freed) return false;   // the voice ends before its key off
    FmVoice record{};
    Cursor cur{&s, nullptr, at, true};
    p.resimulated += materialize(record, cur, p.rate);
    // As fm_note keys a slot off.
    record.voice_status = static_cast<uint8_t>(record.voice_status | kStatusKeyOff);
    record.release_start = record.sample_clock;
    // The voice ends once its sounding carriers' releases have run out.
    uint32_t lasts = 0;
    for (int k = 0; k < 4; ++k)
        if (record.voice_status & carrier_bit(k)) lasts = std::max(lasts, record.operators[k].release_samples);
    Stretch* found = nullptr;
    return queue_stretch(p, cache, in_use, record, fm_state_hash(record), std::min(lasts, kPrefetchReleaseFrames - 2) + 2,
                         due, &found);
}

// The note of hint `number`: a job for its stretch, which queues the note's
// release once done; a stretch that needs no job has the release queued now.
// A stretch some slot plays puts the note on the list to try again.
bool queue_note(FmPrefetch& p, StretchCache& cache, CursorSet in_use, uint32_t number) {
    const FmKeyHint& h = p.log.hints[number];
    Stretch* s = nullptr;
    const bool queued = queue_stretch(p, cache, in_use, p.log.states[h.state], p.log.hashes[h.state],
                                      std::min(h.frames, kPrefetchNoteFrames), h.frame, &s);
    if (s != nullptr && s->job == nullptr && stretch_in_use(*s, in_use) && p.retry_count < kPrefetchRetries &&
        s->length < std::min(h.frames, kPrefetchNoteFrames)) {
        p.retries[p.retry_count++] = number;
        return queued;
    }
    if (s != nullptr && s->job != nullptr && !queued) {
        // A job on the stretch from another note: on to this one's end after it.
        PrefetchJob& j = *s->job;
        const uint32_t want = std::min(h.frames, kPrefetchNoteFrames);
        if (want > j.target && want > j.extend_to) {
            j.extend_to = want;
            j.extend_due = h.frame;
        }
    }
    if (s == nullptr || !h.keyed_off || h.frames > kPrefetchNoteFrames) return queued;
    if (s->job != nullptr) {
        PrefetchJob& j = *s->job;
        if (j.release_count < kJobReleases) {
            j.release_at[j.release_count] = h.frames;
            j.release_due[j.release_count++] = h.frame + h.frames;
        }
        return queued;
    }
    if (s->length >= h.frames) return queue_release(p, cache, in_use, *s, h.frames, h.frame + h.frames) || queued;
    return queued;
}

// Gives the job's stretch back to the calling thread and queues the
// releases of the notes it reaches the key offs of. The job stays on the
// stretch until those are queued, so that making room for them never
// evicts it.
uint64_t retire(FmPrefetch& p, StretchCache& cache, CursorSet in_use, PrefetchJob& j, bool& queued) {
    Stretch& s = *j.stretch;
    const uint64_t rendered = j.state.load(std::memory_order_relaxed) == kJobDone ? j.rendered : 0;
    if (s.freed) trim_room(cache, s);
    for (uint32_t k = 0; k < j.release_count; ++k)
        if (s.length >= j.release_at[k]) queued = queue_release(p, cache, in_use, s, j.release_at[k], j.release_due[k]) || queued;
    s.job = nullptr;
    p.frames_in_flight -= j.planned;
    j.state.store(kJobFree, std::memory_order_relaxed);
    p.free_jobs[p.free_count++] = static_cast<uint32_t>(&j - p.jobs);
    --p.in_flight;
    if (j.extend_to > s.length && !stretch_in_use(s, in_use))
        queued = queue_job(p, cache, in_use, s, j.extend_to, j.extend_due) || queued;
    return rendered;
}

uint64_t take_resimulated(FmPrefetch& p) {
    const uint64_t n = p.resimulated;
    p.resimulated = 0;
    return n;
}

}  // namespace

void prefetch_open(FmPrefetch& p, FmNoteLog&& log, uint32_t threads, uint64_t start_after_frames) {
    p.log = std::move(log);
    p.next_hint = 0;
    p.thread_count = std::min(threads, kPrefetchThreadsMost);
    p.start_after_frames = start_after_frames;
    p.free_count = 0;
    for (uint32_t k = kPrefetchJobs; k-- > 0;) p.free_jobs[p.free_count++] = k;
}

void prefetch_close(FmPrefetch& p) {
    if (!p.started) return;
    for (PrefetchJob& j : p.jobs) j.stop.store(true, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.quitting = true;
    }
    p.wake.notify_all();
    for (uint32_t k = 0; k < p.thread_count; ++k) p.threads[k].join();
    p.started = false;
    p.thread_count = 0;
}

uint64_t prefetch_step(FmPrefetch& p, StretchCache& cache, CursorSet in_use, uint64_t now, uint64_t rendered,
                       bool spare) {
    if (p.thread_count == 0) return 0;
    if (!p.started) {
        if (rendered < p.start_after_frames) return 0;
        start_threads(p);
        if (p.thread_count == 0) return 0;
    }
    uint64_t taken = 0;
    bool queued = false;
    if (p.in_flight != 0)
        for (PrefetchJob& j : p.jobs)
            if (j.state.load(std::memory_order_acquire) == kJobDone) taken += retire(p, cache, in_use, j, queued);
    // The notes tried again: those not yet begun.
    const uint32_t retries = p.retry_count;
    uint32_t waiting[kPrefetchRetries];
    std::copy(p.retries, p.retries + retries, waiting);
    p.retry_count = 0;
    for (uint32_t k = 0; k < retries; ++k)
        if (p.log.hints[waiting[k]].frame > now) queued = queue_note(p, cache, in_use, waiting[k]) || queued;
    const std::vector<FmKeyHint>& hints = p.log.hints;
    // Once the cache evicts, a stretch rendered far ahead may be evicted
    // before its note comes, and others with it: notes are handed out only a
    // short way ahead.
    const uint64_t ahead = cache.arena_full ? kPrefetchAheadFramesFull : kPrefetchAheadFrames;
    const uint64_t most = cache.arena_full ? kPrefetchFramesInFlightFull : kPrefetchFramesInFlight;
    while (spare && p.next_hint < hints.size() && hints[p.next_hint].frame < now + ahead &&
           p.free_count > kJobsForReleases && p.frames_in_flight < most) {
        const uint32_t number = static_cast<uint32_t>(p.next_hint++);
        const FmKeyHint& h = hints[number];
        if (h.frame <= now || h.frames == 0) continue;   // the note has begun, or is gone at once
        queued = queue_note(p, cache, in_use, number) || queued;
    }
    if (queued) p.wake.notify_all();
    return taken + take_resimulated(p);
}

uint64_t prefetch_claim(FmPrefetch& p, StretchCache& cache, Stretch& s, CursorSet in_use) {
    PrefetchJob& j = *s.job;
    uint32_t expected = kJobQueued;
    if (!j.state.compare_exchange_strong(expected, kJobCalledOff, std::memory_order_acq_rel)) {
        j.stop.store(true, std::memory_order_relaxed);
        for (uint32_t round = 0; j.state.load(std::memory_order_acquire) != kJobDone; ++round) pause_briefly(round);
    }
    bool queued = false;
    const uint64_t rendered = retire(p, cache, in_use, j, queued);
    if (queued) p.wake.notify_all();
    return rendered + take_resimulated(p);
}
