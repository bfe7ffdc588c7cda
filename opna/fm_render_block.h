// Private to the FM block renderer (opna/fm_render_block.cpp, and
// opna/fm_render_groups.cpp for summing and mixing by groups of channels):
// the renderer's record and what one run of frames shares between the two.
// The rules they keep: opna/fm_render_contract.h.
#pragma once
#include <cstdint>

#include "core/worker_pool.h"
#include "channel/mix.h"
#include "opna/fm_mixed_channels.h"
#include "opna/fm_prefetch.h"
#include "opna/fm_stretch_cache.h"
#include "opna/fm_renderer.h"

namespace fm_block {

// The block renderer's tracking of one batch task: a stretch to extend to
// the furthest frame any of its voices needs, or a voice to render live.
struct BatchJob {
    Stretch* stretch;             // the stretch, or null for a live voice
    int slot;                     // the live voice's slot
    uint32_t target;              // the stretch's frames wanted by the run's end
    uint32_t frames;              // the expected work, for the order of the batch
    uint32_t rendered;            // frames extend_stretch rendered
};

// What the block renderer tracks for the current batch: its tasks, and for
// each slot that replays a stretch the task extending that stretch.
struct BatchJobs {
    BatchJob list[kFmSlots];
    uint32_t count;
    int8_t of_slot[kFmSlots];     // an index into list, or -1
};

}  // namespace fm_block

// The block renderer's working memory (opna/fm_renderer.h): the stretch
// cache, each slot's place in the stretch it plays, and the buffers of the
// current run of frames.
struct FmRenderer {
    bool cache_on;
    WorkerPool* pool;                 // the current render_fm call's
    StretchCache cache;
    uint64_t rendered = 0;
    uint64_t replayed = 0;
    Cursor cursors[kFmSlots];
    FmVoice seen[kFmSlots];           // each cursor slot's record as the renderer left it
    // The current run of frames.
    uint32_t rate;
    uint32_t frames;                  // at most kBlockFrames
    bool lfo_still;
    double lfo[kBlockFrames];
    int16_t channel_sums[kChannels][kBlockFrames];
    MixScratch mix_scratch;
    int16_t live_samples[kFmSlots][kBlockFrames];
    uint32_t live_frames[kFmSlots];
    bool live_freed[kFmSlots];
    fm_block::BatchJobs batch_jobs;
    VoiceLanesWork* lanes_work[kMaxWorkers] = {};   // by worker of the pool; 0 also with no pool
    // Notes still to come, rendered ahead as background tasks.
    FmPrefetch* prefetch = nullptr;   // made only for a render that forecasts its notes
    uint64_t frame_now = 0;           // frames render_fm has been asked for so far
};

namespace fm_block {

// What plan_voices decided for each slot of the run.
struct VoicePlan {
    int owner[kFmSlots];
    bool from_cache[kFmSlots];
    bool live[kFmSlots];
    bool any_live;
    bool channel_used[kChannels];   // a channel some voice adds into
};

// What summing voices counts, added to the renderer's and the FM unit's
// counts once the sums are done (a sum of counts, in any order).
struct Tally {
    uint64_t rendered = 0;
    uint32_t ended = 0;   // voices to count out of fm_active
};
// What the pool's tasks work on.
struct Batch {
    FmApu* fm;
    FmRenderer* r;
    uint32_t groups;   // the batch's tasks (job_groups)
};

void add_tally(FmApu& fm, FmRenderer& r, const Tally& t);

// The longest first: the caller runs the first task itself.
void sort_jobs(FmRenderer& r);
// The frames of the batch's jobs, the pool's measure of their work.
uint64_t job_frames(const FmRenderer& r);
// The batch's jobs as tasks of the pool: groups of up to kVoiceLanes jobs,
// as few to a group as keep the threads the pool would give them busy.
// Group g takes jobs g, g + groups, ..., so that after sort_jobs the groups
// weigh about the same and the first is the heaviest. Returns the groups.
uint32_t job_groups(const FmRenderer& r, uint64_t frames);
// Task `task` of a batch of job_groups tasks (a Batch): its group of jobs
// side by side, on the worker's own working memory.
void run_job_group(void* context, uint32_t task, uint32_t worker);
// After the batch: the frames rendered into the extended stretches are
// counted, and a freed one gives back its spare room.
void finish_jobs(FmRenderer& r);

// A voice that replays its stretch, once its `taken` samples are in the sum.
void finish_cached_voice(FmApu& fm, FmRenderer& r, int s, uint32_t taken, int16_t* sum, Tally& tally);
// A voice rendered live in the batch, into `sum`.
void add_live_voice(FmRenderer& r, int s, int16_t* sum, Tally& tally);
// A channel that left the FM family while voices still add into it: their
// sums go into its frame_sum, unmixed.
void add_unmixed(ChannelState& channel, const int16_t* sums, uint32_t frames);

// With a pool of several threads and no busy SSG voice (opna/fm_render_groups.cpp):
// sums the voices and mixes the channels whose `waits` entry is `waiting`
// (all of them when `waits` is null), a group of channels per task.
void sum_and_mix(FmApu& fm, FmRenderer& r, ChannelTable& table, const MixedChannels& m, const VoicePlan& plan,
                 StereoFrame* out, const bool* waits = nullptr, bool waiting = true);
// One batch of the jobs beside the channels that wait for none of them, then
// the channels that do.
void sum_and_mix_beside_jobs(FmApu& fm, FmRenderer& r, ChannelTable& table, const MixedChannels& m,
                             const VoicePlan& plan, StereoFrame* out);

}  // namespace fm_block
