// The block renderer behind render_fm: the voices of each run of up to
// kBlockFrames frames, rendered on the worker pool or replayed from the
// stretch cache (opna/fm_stretch_cache.h), then the SSG voices frame by frame
// and the FM-family channels' filter and mix a run at a time. Its bytes are
// those of the reference renderer (opna/fm_render_reference.h), by the rules
// of opna/fm_render_contract.h.
//
// A run goes through these stages:
//   prefetch_step   the notes to come handed out as background tasks on the
//                   pool, which render their stretches ahead (opna/fm_prefetch.h);
//   plan_voices     which voices replay a stretch and which render live;
//   queue_jobs      the stretches to extend and the live voices, one job each
//                   (a stretch a job renders ahead is played from what it
//                   has published, or claimed back);
//   run_jobs        the jobs, up to kVoiceLanes of them side by side
//                   (run_jobs_in_lanes): on one thread all of them, on the
//                   pool a group of them per task (job_groups);
//   sum_voices      each voice's samples into its channel's sum, where a voice
//                   whose stretch the budget stopped renders the rest live
//                   (render_rest_live);
//   add_ssg         the SSG voices into the same sums;
//   mix_channels    the channels' filter and pan into the output.
// With a pool of several threads and no SSG voice busy, sum_and_mix takes the
// place of the last three: each group of channels sums its voices and mixes
// them in one task; the channels that wait for no task of run_jobs are
// summed and mixed in the same batch as those tasks, by the workers that
// find no task of run_jobs left (sum_and_mix_beside_jobs).
//
// A task touches only its own stretch or slot, and the samples are summed
// after the batch, with wrap-around, so the order of the tasks changes
// nothing. A stretch is rendered only as far as the run needs:
// a batch lasts as long as its longest task, and rendering ahead in the same
// batch made the songs measured slower, not faster (it lengthens that task or
// adds tasks beside it, and the voice keyed on last is always the one that
// waits). Voices the LFO can reach, and every voice with the cache off, render
// live, straight into their records.
#include <algorithm>
#include <cstring>
#include <new>

#include "opna/fm_operator.h"
#include "opna/fm_render_block.h"
#include "opna/render_fm.h"

namespace fm_block {

void add_tally(FmApu& fm, FmRenderer& r, const Tally& t) {
    r.rendered += t.rendered;
    fm.fm_active = static_cast<uint8_t>(fm.fm_active - t.ended);
}

// Brings slot `slot` up to the exact record of the current frame.
void sync_slot(FmApu& fm, FmRenderer& r, int slot) {
    Cursor& cur = r.cursors[slot];
    if (cur.stretch == nullptr || !cur.stale) return;
    r.rendered += materialize(fm.fm_voices[slot], cur, fm.sample_rate);
    std::memcpy(&r.seen[slot], &fm.fm_voices[slot], sizeof(FmVoice));
}

// Which voices replay a stretch and which render live. A voice whose record
// an event changed looks its new state up (a miss adds an empty stretch); one
// the LFO can reach now leaves its stretch, brought up to date first.
void plan_voices(FmApu& fm, FmRenderer& r, VoicePlan& plan) {
    plan.any_live = false;
    std::fill(std::begin(plan.channel_used), std::end(plan.channel_used), false);
    for (int s = 0; s < kFmSlots; ++s) {
        FmVoice& v = fm.fm_voices[s];
        Cursor& cur = r.cursors[s];
        plan.from_cache[s] = plan.live[s] = false;
        if (v.tag == 0) {
            drop_cursor(cur);
            continue;
        }
        const bool cacheable = r.cache_on && lfo_inert(fm, v);
        if (cur.stretch != nullptr) {
            if (std::memcmp(&v, &r.seen[s], sizeof v) != 0) {
                drop_cursor(cur);   // an event changed the voice (it was brought up to date first)
            } else if (!cacheable) {
                if (cur.stale) r.rendered += materialize(v, cur, r.rate);
                drop_cursor(cur);
            } else {
                touch_stretch(r.cache, *cur.stretch);
            }
        }
        if (cur.stretch == nullptr && cacheable) {
            Stretch* found = find_or_add_stretch(r.cache, v, CursorSet{r.cursors, kFmSlots});
            if (found != nullptr) cur = Cursor{found, nullptr, 0, false};
        }
        plan.owner[s] = (v.tag >> 8) & 15;
        plan.channel_used[plan.owner[s]] = true;
        plan.from_cache[s] = cur.stretch != nullptr;
        plan.live[s] = !plan.from_cache[s];
        plan.any_live = plan.any_live || plan.live[s];
    }
}

// One task per live voice and per stretch some voice needs longer, the
// stretch to the furthest frame any of its voices needs (as far as its room
// goes, reserved here); in slot order.
void queue_jobs(FmRenderer& r, const VoicePlan& plan) {
    BatchJobs& b = r.batch_jobs;
    b.count = 0;
    for (int s = 0; s < kFmSlots; ++s) {
        b.of_slot[s] = -1;
        if (plan.live[s]) {
            b.list[b.count++] = BatchJob{nullptr, s, 0, r.frames, 0};
            continue;
        }
        if (!plan.from_cache[s]) continue;
        Stretch& st = *r.cursors[s].stretch;
        const uint32_t need = r.cursors[s].pos + r.frames;
        // A stretch rendered on ahead by a job: played from what the job has
        // published, or taken back.
        if (st.job != nullptr &&
            prefetch_serves(*r.prefetch, r.cache, st, need, CursorSet{r.cursors, kFmSlots}, r.rendered))
            continue;
        if (st.end.length >= need || st.end.freed) continue;
        uint32_t j = 0;
        while (j < b.count && b.list[j].stretch != &st) ++j;
        if (j == b.count) {
            b.list[b.count++] = BatchJob{&st, -1, need, 0, 0};
        } else {
            b.list[j].target = std::max(b.list[j].target, need);
        }
    }
    uint32_t kept = 0;
    for (uint32_t j = 0; j < b.count; ++j) {
        BatchJob job = b.list[j];
        if (job.stretch != nullptr) {
            Stretch& st = *job.stretch;
            job.target = std::min(job.target, reserve_room(r.cache, st, job.target, CursorSet{r.cursors, kFmSlots}));
            if (job.target <= st.end.length) continue;   // no room: its voices render on live
            job.frames = job.target - st.end.length;
        }
        b.list[kept++] = job;
    }
    b.count = kept;
    for (int s = 0; s < kFmSlots; ++s) {
        if (!plan.from_cache[s]) continue;
        for (uint32_t j = 0; j < kept; ++j)
            if (b.list[j].stretch == r.cursors[s].stretch) b.of_slot[s] = static_cast<int8_t>(j);
    }
}

// After the batch: the frames rendered into the extended stretches are
// counted, and a freed one gives back its spare room.
void finish_jobs(FmRenderer& r) {
    for (uint32_t j = 0; j < r.batch_jobs.count; ++j) {
        Stretch* st = r.batch_jobs.list[j].stretch;
        if (st == nullptr) continue;
        r.rendered += r.batch_jobs.list[j].rendered;
        if (st->end.freed) trim_room(r.cache, *st);
    }
}

// The longest first: the caller runs the first task itself.
void sort_jobs(FmRenderer& r) {
    std::sort(r.batch_jobs.list, r.batch_jobs.list + r.batch_jobs.count, [](const BatchJob& a, const BatchJob& b) { return a.frames > b.frames; });
}

// A job in a lane of run_jobs_in_lanes: a stretch extended a piece at a
// time, or a live voice a chunk at a time.
struct LaneJob {
    BatchJob* job;
    StretchRun stretch;       // a stretch's job
    VoiceConstants c;         // a live voice's
    uint32_t done;            // a live voice's frames rendered
    bool sounding;            // a live voice's
};

void start_lane_job(FmApu& fm, LaneJob& j, BatchJob* job) {
    j.job = job;
    if (job->stretch != nullptr) {
        stretch_run_start(j.stretch, job->stretch->end, job->target);
    } else {
        j.c = voice_constants(fm.fm_voices[job->slot]);
        j.done = 0;
        j.sounding = true;
    }
}

// Sets the lane's next step; false when the job is done.
bool next_step(FmApu& fm, FmRenderer& r, LaneJob& j, VoiceLane& lane) {
    if (j.job->stretch != nullptr) {
        double* levels = nullptr;
        const uint32_t n = stretch_run_piece(j.stretch, levels);
        lane = VoiceLane{&j.stretch.v, &j.stretch.c, nullptr, std::min(n, kLaneFrames), nullptr, levels, 0, true};
        return n != 0;
    }
    const int s = j.job->slot;
    const uint32_t n = j.sounding ? std::min(r.frames - j.done, kLaneFrames) : 0;
    lane = VoiceLane{&fm.fm_voices[s], &j.c, r.lfo_still ? nullptr : r.lfo + j.done, n, r.live_samples[s] + j.done,
                     nullptr, 0, true};
    return n != 0;
}

void after_step(LaneJob& j, const VoiceLane& lane) {
    if (j.job->stretch != nullptr) {
        stretch_run_advance(j.stretch, lane.done, lane.sounding);
    } else {
        j.done += lane.done;
        j.sounding = lane.sounding;
    }
}

void finish_lane_job(FmRenderer& r, LaneJob& j) {
    if (j.job->stretch != nullptr) {
        j.job->rendered = stretch_run_finish(j.stretch);
    } else {
        r.live_frames[j.job->slot] = j.done;
        r.live_freed[j.job->slot] = !j.sounding;
    }
}

// Jobs first, first + stride, ... of the batch on one thread: up to
// kVoiceLanes of them at a time, side by side a chunk at a time
// (run_voice_lanes), a lane taking the next job when its own is done. Each
// job renders what the run needs of it: a stretch up to its target, a live
// voice the run's frames (or until it ends).
void run_jobs_in_lanes(FmApu& fm, FmRenderer& r, VoiceLanesWork& work, uint32_t first, uint32_t stride) {
    LaneJob jobs[kVoiceLanes];
    VoiceLane lanes[kVoiceLanes];
    int active = 0;
    uint32_t next = first;
    const auto take = [&](LaneJob& j) {
        start_lane_job(fm, j, &r.batch_jobs.list[next]);
        next += stride;
    };
    for (;;) {
        for (int l = 0; l < active;) {
            if (next_step(fm, r, jobs[l], lanes[l])) {
                ++l;
                continue;
            }
            finish_lane_job(r, jobs[l]);
            if (next < r.batch_jobs.count)
                take(jobs[l]);
            else
                jobs[l] = jobs[--active];
        }
        while (active < kVoiceLanes && next < r.batch_jobs.count) {
            take(jobs[active]);
            if (next_step(fm, r, jobs[active], lanes[active]))
                ++active;
            else
                finish_lane_job(r, jobs[active]);
        }
        if (active == 0) break;
        run_voice_lanes(work, lanes, active, r.rate);
        for (int l = 0; l < active; ++l) after_step(jobs[l], lanes[l]);
    }
}

uint64_t job_frames(const FmRenderer& r) {
    uint64_t frames = 0;
    for (uint32_t j = 0; j < r.batch_jobs.count; ++j) frames += r.batch_jobs.list[j].frames;
    return frames;
}

uint32_t job_groups(const FmRenderer& r, uint64_t frames) {
    const uint32_t jobs = r.batch_jobs.count;
    if (jobs == 0) return 0;
    const uint32_t threads = pool_threads_for(*r.pool, jobs, PoolWork{PoolSite::kFmVoices, frames});
    const uint32_t group = std::min<uint32_t>(kVoiceLanes, (jobs + threads - 1) / threads);
    return (jobs + group - 1) / group;
}

void run_job_group(void* context, uint32_t task, uint32_t worker) {
    const Batch& batch = *static_cast<const Batch*>(context);
    FmRenderer& r = *batch.r;
    run_jobs_in_lanes(*batch.fm, r, *r.lanes_work[worker], task, batch.groups);
}

void run_jobs(FmApu& fm, FmRenderer& r) {
    sort_jobs(r);
    if (r.pool != nullptr && r.pool->threads > 1) {
        const uint64_t frames = job_frames(r);
        Batch batch{&fm, &r, job_groups(r, frames)};
        pool_run(*r.pool, batch.groups, run_job_group, &batch, PoolWork{PoolSite::kFmVoices, frames});
    } else {
        run_jobs_in_lanes(fm, r, *r.lanes_work[0], 0, 1);
    }
    finish_jobs(r);
}

// The stretch ran out before the run's end because the budget stopped it
// growing: the rest of the run live, after the `taken` frames replayed.
void render_rest_live(FmApu& fm, FmRenderer& r, int s, uint32_t taken, int16_t* sum, Tally& tally) {
    FmVoice& v = fm.fm_voices[s];
    bool sounding = true;
    int16_t* rest = r.live_samples[s];
    const uint32_t done =
        voice_run_for(v.algorithm, true)(v, voice_constants(v), r.rate, nullptr, r.frames - taken, rest, nullptr,
                                         sounding);
    for (uint32_t i = 0; i < done; ++i) sum[taken + i] = add_i16(sum[taken + i], rest[i]);
    tally.rendered += done;
    if (!sounding) ++tally.ended;
}

// A voice that replays its stretch, once its `taken` samples are in the sum.
// Where the stretch ends in the run the record catches up: a voice that ended
// is counted out, and one whose stretch the budget stopped renders on live.
// Touches only the slot's own state (and reads the stretch).
void finish_cached_voice(FmApu& fm, FmRenderer& r, int s, uint32_t taken, int16_t* sum, Tally& tally) {
    FmVoice& v = fm.fm_voices[s];
    Cursor& cur = r.cursors[s];
    cur.stale = true;
    const bool ended = cur.stretch->end.freed && cur.pos == cur.stretch->end.length;
    if (taken == r.frames && !ended) {
        std::memcpy(&r.seen[s], &v, sizeof v);
        return;
    }
    tally.rendered += materialize(v, cur, r.rate);   // the end record, or where the budget stopped the stretch
    drop_cursor(cur);
    if (ended)
        ++tally.ended;
    else
        render_rest_live(fm, r, s, taken, sum, tally);
}

// A voice rendered live in run_jobs.
void add_live_voice(FmRenderer& r, int s, int16_t* sum, Tally& tally) {
    const int16_t* src = r.live_samples[s];
    for (uint32_t i = 0; i < r.live_frames[s]; ++i) sum[i] = add_i16(sum[i], src[i]);
    tally.rendered += r.live_frames[s];
    if (r.live_freed[s]) ++tally.ended;
}

// Every voice into its channel's sum, on the calling thread.
void sum_voices(FmApu& fm, FmRenderer& r, const VoicePlan& plan) {
    for (int c = 0; c < kChannels; ++c)
        if (plan.channel_used[c]) std::memset(r.channel_sums[c], 0, sizeof(int16_t) * r.frames);
    Tally tally;
    for (int s = 0; s < kFmSlots; ++s) {
        if (plan.from_cache[s]) {
            int16_t* sum = r.channel_sums[plan.owner[s]];
            const uint32_t taken =
                take_samples(r.cursors[s], fm.fm_voices[s].output_velocity, r.frames, sum, r.replayed);
            finish_cached_voice(fm, r, s, taken, sum, tally);
        } else if (plan.live[s]) {
            add_live_voice(r, s, r.channel_sums[plan.owner[s]], tally);
        }
    }
    add_tally(fm, r, tally);
}

// The SSG voices add into their channels' sums frame by frame.
void add_ssg(FmApu& fm, FmRenderer& r, ChannelTable& table, const MixedChannels& m, VoicePlan& plan) {
    if (!any_ssg_busy(fm)) return;
    for (int j = 0; j < m.count; ++j) {
        const int c = m.channel[j];
        if (plan.channel_used[c]) continue;
        std::memset(r.channel_sums[c], 0, sizeof(int16_t) * r.frames);
        plan.channel_used[c] = true;
    }
    for (uint32_t i = 0; i < r.frames; ++i) {
        for (int j = 0; j < m.count; ++j) table.channels[m.channel[j]].frame_sum = r.channel_sums[m.channel[j]][i];
        render_ssg_frame(fm, table);
        for (int j = 0; j < m.count; ++j) r.channel_sums[m.channel[j]][i] = table.channels[m.channel[j]].frame_sum;
    }
}

// A channel that left the FM family while voices still add into it: their
// sums go into its frame_sum, unmixed.
void add_unmixed(ChannelState& channel, const int16_t* sums, uint32_t frames) {
    int16_t total = channel.frame_sum;
    for (uint32_t i = 0; i < frames; ++i) total = add_i16(total, sums[i]);
    channel.frame_sum = total;
}

// Each FM-family channel is filtered and mixed a run at a time. A voice whose
// channel left the FM family adds into that channel's sum without its being
// cleared or mixed.
void mix_channels(FmRenderer& r, ChannelTable& table, const MixedChannels& m, const VoicePlan& plan,
                  StereoFrame* out) {
    ChannelBlock blocks[kChannels];
    for (int j = 0; j < m.count; ++j) {
        const int c = m.channel[j];
        blocks[j] = ChannelBlock{c, m.gains[j], plan.channel_used[c] ? r.channel_sums[c] : nullptr};
    }
    mix_channel_blocks(table, blocks, m.count, r.frames, out, r.pool, &r.mix_scratch, PoolSite::kFmChannelGroups);
    for (int c = 0; c < kChannels; ++c)
        if (plan.channel_used[c] && !m.is_mixed[c]) add_unmixed(table.channels[c], r.channel_sums[c], r.frames);
}

}  // namespace fm_block

using namespace fm_block;

namespace {

void render_block(FmApu& fm, FmRenderer& r, uint32_t frames, StereoFrame* out, ChannelTable& table) {
    if (r.prefetch != nullptr && r.prefetch->on) {
        FmPrefetch& p = *r.prefetch;
        p.rate = fm.sample_rate;
        r.rendered += prefetch_step(p, r.cache, CursorSet{r.cursors, kFmSlots}, r.frame_now);
    }
    MixedChannels m;
    find_mixed_channels(table, m);
    if (fm_skip_if_idle(fm, m, frames)) return;
    r.rate = fm.sample_rate;
    r.frames = frames;
    r.lfo_still = fm.lfo_omega == 0 && fm.sample_rate != 0;

    VoicePlan plan;
    plan_voices(fm, r, plan);
    queue_jobs(r, plan);
    if (plan.any_live && !r.lfo_still)
        for (uint32_t i = 0; i < frames; ++i) r.lfo[i] = fm_lfo_at(fm, fm.lfo_clock + i);
    if (r.pool != nullptr && r.pool->threads > 1 && !any_ssg_busy(fm)) {
        if (r.batch_jobs.count > 0) {
            sum_and_mix_beside_jobs(fm, r, table, m, plan, out);
        } else {
            sum_and_mix(fm, r, table, m, plan, out);
        }
    } else {
        run_jobs(fm, r);
        sum_voices(fm, r, plan);
        add_ssg(fm, r, table, m, plan);
        mix_channels(r, table, m, plan, out);
    }
    fm.lfo_clock += frames;
}

}  // namespace

FmRenderer* fm_renderer_create(bool cache, uint64_t budget_bytes) {
    auto* r = new FmRenderer();
    r->lanes_work[0] = voice_lanes_work_create();
    r->cache_on = cache;
    r->pool = nullptr;
    open_stretch_cache(r->cache, budget_bytes);
    for (Cursor& cur : r->cursors) drop_cursor(cur);
    return r;
}

void fm_renderer_destroy(FmRenderer* r) {
    if (r == nullptr) return;
    if (r->prefetch != nullptr) prefetch_close(*r->prefetch);
    delete r->prefetch;
    close_stretch_cache(r->cache);
    for (VoiceLanesWork* work : r->lanes_work) voice_lanes_work_destroy(work);
    delete r;
}

void fm_renderer_prefetch(FmRenderer& r, FmForecast forecast, void* context, TaskRunner runner) {
    if (!r.cache_on || runner.post == nullptr || r.prefetch != nullptr || forecast == nullptr) return;
    r.prefetch = new (std::nothrow) FmPrefetch();
    if (r.prefetch != nullptr) prefetch_open(*r.prefetch, forecast, context, runner);
}

FmRenderStats fm_renderer_stats(const FmRenderer& r) {
    FmRenderStats stats;
    stats.voice_frames_rendered = r.rendered;
    stats.voice_frames_replayed = r.replayed;
    stats.cache_peak_bytes = r.cache.arena_bytes;   // nothing is given back before the end
    stats.cache_budget_spent = r.cache.arena_full;
    stats.stretches_evicted = r.cache.evicted;
    stats.jobs_posted = r.prefetch != nullptr ? r.prefetch->posted : 0;
    return stats;
}

FmVoice& fm_voice_for_change(FmApu& fm, FmRenderer* renderer, int slot) {
    if (renderer != nullptr && slot < kFmSlots) sync_slot(fm, *renderer, slot);
    return fm.fm_voices[slot];
}

void fm_sync_voices(FmApu& fm, FmRenderer& renderer) {
    for (int s = 0; s < kFmSlots; ++s) sync_slot(fm, renderer, s);
}

void fm_renderer_forget_slots(FmRenderer& renderer, uint64_t frame) {
    if (renderer.prefetch != nullptr)
        prefetch_pause(*renderer.prefetch, renderer.cache, CursorSet{renderer.cursors, kFmSlots});
    for (Cursor& cur : renderer.cursors) drop_cursor(cur);
    renderer.frame_now = frame;
}

void fm_renderer_resume_ahead(FmRenderer& renderer) {
    if (renderer.prefetch != nullptr) prefetch_resume(*renderer.prefetch, renderer.frame_now);
}

void render_fm(FmApu& fm, FmRenderer& renderer, uint32_t count, StereoFrame* out, ChannelTable& table,
               WorkerPool* pool) {
    renderer.pool = pool;
    // Each thread of the pool runs its groups of jobs in working memory of its own.
    if (pool != nullptr)
        for (uint32_t w = 1; w < std::min(pool->threads, kMaxWorkers); ++w)
            if (renderer.lanes_work[w] == nullptr) renderer.lanes_work[w] = voice_lanes_work_create();
    for (uint32_t done = 0; done < count;) {
        const uint32_t frames = std::min(count - done, kBlockFrames);
        render_block(fm, renderer, frames, out + done, table);
        renderer.frame_now += frames;
        done += frames;
    }
}
