#include "opna/fm_prefetch.h"

#include <algorithm>

#include "opna/fm_operator.h"

namespace {

// One piece of a job: its end record on by up to kPrefetchPiece frames, then
// published. False once the target or the voice's end is reached.
bool run_piece(void* context) {
    PrefetchJob& j = *static_cast<PrefetchJob*>(context);
    if (j.end.length >= j.target || j.end.freed) return false;
    const uint32_t rendered = extend_stretch(j.end, std::min(j.target, j.end.length + kPrefetchPiece), j.rate);
    j.rendered += rendered;
    j.published.store(j.end.length, std::memory_order_release);
    return rendered != 0 && j.end.length < j.target && !j.end.freed;
}

void free_job(FmPrefetch& p, PrefetchJob& j) { p.free_jobs[p.free_count++] = static_cast<uint32_t>(&j - p.jobs); }

// Queues a job that renders `s` (the calling thread's) on towards `want`
// frames, at most kPrefetchJobFrames of them, within the room that can be
// had; a note that keys on at song frame `due` needs them (frame f of the
// stretch at due + f). False when there is nothing to do, or no room or job
// for it.
bool queue_job(FmPrefetch& p, StretchCache& cache, CursorSet in_use, Stretch& s, uint32_t want, uint64_t due) {
    if (!p.on || p.free_count == 0 || s.end.freed || s.end.length >= want) return false;
    PrefetchJob& j = p.jobs[p.free_jobs[--p.free_count]];
    s.job = &j;   // first, so that making room never evicts the stretch itself
    uint32_t target = s.end.length + std::min(want - s.end.length, kPrefetchJobFrames);
    target = std::min(target, reserve_room(cache, s, target, in_use));
    if (target <= s.end.length) {
        s.job = nullptr;
        free_job(p, j);
        return false;
    }
    j.stretch = &s;
    j.target = target;
    j.rate = p.rate;
    j.planned = target - s.end.length;
    j.wants.frames = want;
    j.wants.due = due;
    j.wants.release_count = 0;
    j.rendered = 0;
    j.end = s.end;
    j.published.store(s.end.length, std::memory_order_relaxed);
    // A stretch a slot plays now is needed now, whichever later note wants it.
    j.task.due = stretch_in_use(s, in_use) ? p.now : due + s.end.length;
    if (!p.runner.post(p.runner.self, j.task)) {
        s.job = nullptr;
        free_job(p, j);
        return false;
    }
    ++p.in_flight;
    ++p.posted;
    p.frames_in_flight += j.planned;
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
// rendered) until the voice ends.
bool queue_release(FmPrefetch& p, StretchCache& cache, CursorSet in_use, Stretch& s, uint32_t at, uint64_t due) {
    if (s.end.length <= at && s.end.freed) return false;   // the voice ends before its key off
    FmVoice record{};
    Cursor cur{&s, nullptr, at, true};
    p.resimulated += materialize(record, cur, p.rate);
    fm_key_off_voice(record);
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(release_frames_left(record), most_wanted(cache)));
    Stretch* found = nullptr;
    return want_stretch(p, cache, in_use, record, fm_state_hash(record), want, due, &found);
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
    if (s->end.length >= h.frames) return queue_release(p, cache, in_use, *s, h.frames, h.frame + h.frames) || queued;
    return queued;
}

// A job for the rest of what a stretch's notes want, with their releases.
void go_on(FmPrefetch& p, StretchCache& cache, CursorSet in_use, const Resume& rest) {
    Stretch& s = *rest.stretch;
    if (queue_job(p, cache, in_use, s, rest.wants.frames, rest.wants.due)) s.job->wants = rest.wants;
}

// Gives the job's stretch back to the calling thread (its task is idle): the
// job's end record becomes the stretch's. Queues the releases the
// stretch now reaches, and a job for the rest of what the notes want, which
// takes the releases still to come; for a stretch claimed in a run of
// frames (`claimed`), whose voices render it on in that run, that job is
// queued at the next run instead. The job stays on the stretch until the
// releases are queued, so that making room for them never evicts it.
uint64_t retire(FmPrefetch& p, StretchCache& cache, CursorSet in_use, PrefetchJob& j, bool claimed) {
    Stretch& s = *j.stretch;
    const uint64_t rendered = j.rendered;
    s.end = j.end;
    if (s.end.freed) trim_room(cache, s);
    // The releases reached are queued; the others stay wanted.
    Resume rest{&s, j.wants};
    NotesWant& w = rest.wants;
    uint32_t kept = 0;
    for (uint32_t k = 0; k < w.release_count; ++k) {
        if (s.end.length >= w.release_at[k]) {
            if (p.on) queue_release(p, cache, in_use, s, w.release_at[k], w.release_due[k]);
        } else if (!s.end.freed) {
            w.release_at[kept] = w.release_at[k];
            w.release_due[kept++] = w.release_due[k];
        }
    }
    w.release_count = kept;
    s.job = nullptr;
    p.frames_in_flight -= j.planned;
    free_job(p, j);
    --p.in_flight;
    if (w.frames <= s.end.length || s.end.freed) return rendered;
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

// Takes the stretch's job back from the runner (a job not started never
// runs, a running one ends after its piece) and retires it. Returns the
// frames rendered.
uint64_t claim(FmPrefetch& p, StretchCache& cache, Stretch& s, CursorSet in_use) {
    PrefetchJob& j = *s.job;
    p.runner.take_back(p.runner.self, j.task);
    const uint64_t rendered = retire(p, cache, in_use, j, true);
    return rendered + take_resimulated(p);
}

// Takes every job back and gives its stretch back to the calling thread, as
// a claim does, but queues nothing more.
void take_all_back(FmPrefetch& p, StretchCache& cache, CursorSet in_use) {
    const bool on = p.on;
    p.on = false;   // first: the releases a retired job reaches queue nothing
    for (PrefetchJob& j : p.jobs) {
        if (j.task.state.load(std::memory_order_acquire) == TaskState::kIdle) continue;
        p.runner.take_back(p.runner.self, j.task);
        retire(p, cache, in_use, j, true);
    }
    p.resume_count = 0;
    p.on = on;
}

}  // namespace

void prefetch_open(FmPrefetch& p, FmForecast forecast, void* context, TaskRunner runner) {
    p.forecast = forecast;
    p.forecast_context = context;
    p.next_hint = 0;
    p.runner = runner;
    p.on = runner.post != nullptr && runner.take_back != nullptr;
    p.free_count = 0;
    for (uint32_t k = kPrefetchJobs; k-- > 0;) {
        p.jobs[k].task.piece = run_piece;
        p.jobs[k].task.context = &p.jobs[k];
        p.free_jobs[p.free_count++] = k;
    }
}

void prefetch_close(FmPrefetch& p) {
    for (PrefetchJob& j : p.jobs)
        if (j.task.state.load(std::memory_order_acquire) != TaskState::kIdle) p.runner.take_back(p.runner.self, j.task);
    p.on = false;
}

void prefetch_pause(FmPrefetch& p, StretchCache& cache, CursorSet in_use) {
    take_all_back(p, cache, in_use);
    p.paused = true;
}

void prefetch_resume(FmPrefetch& p, uint64_t now) {
    if (!p.paused) return;
    p.paused = false;
    p.now = now;
    // The notes that key on at `now` have begun (prefetch_step skips them).
    const std::vector<FmKeyHint>& hints = p.log.hints;
    p.next_hint = static_cast<size_t>(
        std::partition_point(hints.begin(), hints.end(), [now](const FmKeyHint& h) { return h.frame <= now; }) -
        hints.begin());
}

uint64_t prefetch_step(FmPrefetch& p, StretchCache& cache, CursorSet in_use, uint64_t now) {
    if (!p.on || p.paused) return 0;
    if (!p.forecast_asked) {
        p.forecast_asked = true;
        if (!p.forecast(p.forecast_context, p.log) || p.log.hints.empty()) {
            p.on = false;   // nothing to render ahead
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
            if (task_apply(j.task, TaskEvent::kCollect)) taken += retire(p, cache, in_use, j, false);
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
    const TaskState state = j.task.state.load(std::memory_order_acquire);
    // Strictly beyond: the checkpoint at a slot's next position is written.
    if ((state == TaskState::kQueued || state == TaskState::kRunning) &&
        j.published.load(std::memory_order_acquire) > need)
        return true;
    rendered += claim(p, cache, s, in_use);
    return false;
}

uint32_t stretch_available(const Stretch& s) {
    return s.job != nullptr ? s.job->published.load(std::memory_order_acquire) : s.end.length;
}
