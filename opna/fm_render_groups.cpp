// Summing and mixing side by side, for the FM block renderer
// (opna/fm_render_block.h).
//
// A channel's voices touch only their own slots and the channel's sum, and
// its filter only its state, so with a pool of several threads each group of
// channels is one task that sums its channels' voices and then mixes them
// (run_channel_groups). What the voices count is kept per channel and added
// up after the batch. The only state two tasks share is a stretch that voices
// of two channels play: add_samples only reads it, and its `heard` frames
// are counted on the calling thread first, in slot order, as take_samples
// counts them.
#include <algorithm>
#include <cstring>

#include "opna/fm_render_block.h"

namespace fm_block {

namespace {

// Rough costs in nanoseconds, for the order of the items.
constexpr uint64_t kReplayFrameNs = 2;
constexpr uint64_t kLiveFrameNs = 80;     // a voice rendered on where its stretch stopped
constexpr uint64_t kMixFrameNs = 6;       // one channel's filter and mix

struct SumItem {
    int channel;
    bool voiced;        // some voice adds into its sum
    bool mixed;         // an FM-family channel (otherwise its sum adds into frame_sum)
    PanGains gains;
    uint64_t cost;
};

struct SumBatch {
    FmApu* fm;
    FmRenderer* r;
    ChannelTable* table;
    const VoicePlan* plan;
    uint8_t slots[kChannels][kFmSlots];   // each channel's voices
    int slot_count[kChannels];
    SumItem items[kChannels];
    Tally tallies[kChannels];             // by item
};

const int16_t kNoSums[kBlockFrames] = {};

// Sums the voices of items [first, end) and mixes the FM-family channels
// among them into `into`.
bool sum_group(void* context, int first, int end, StereoFrame* into, MixInto mode) {
    SumBatch& b = *static_cast<SumBatch*>(context);
    FmApu& fm = *b.fm;
    FmRenderer& r = *b.r;
    ChannelBlock mixes[kMixGroupChannels];
    int mix_count = 0;
    for (int k = first; k < end; ++k) {
        const SumItem& item = b.items[k];
        const int c = item.channel;
        const int16_t* sums = kNoSums;
        if (item.voiced) {
            int16_t* sum = r.channel_sums[c];
            std::memset(sum, 0, sizeof(int16_t) * r.frames);
            Tally& tally = b.tallies[k];
            for (int j = 0; j < b.slot_count[c]; ++j) {
                const int s = b.slots[c][j];
                if (b.plan->from_cache[s]) {
                    const uint32_t taken = add_samples(r.cursors[s], fm.fm_voices[s].output_velocity, r.frames, sum);
                    finish_cached_voice(fm, r, s, taken, sum, tally);
                } else {
                    add_live_voice(r, s, sum, tally);
                }
            }
            sums = sum;
        }
        if (item.mixed) {
            mixes[mix_count++] = ChannelBlock{c, item.gains, sums};
        } else {
            add_unmixed(b.table->channels[c], sums, r.frames);
        }
    }
    return mix_channel_group(*b.table, mixes, mix_count, r.frames, into, mode);
}

// Whether channel c waits for the batch of jobs: one of its voices renders
// live or plays a stretch that is extended in it. The others can be summed
// and mixed while the jobs run (sum_and_mix_beside_jobs).
void find_waiting(const FmRenderer& r, const VoicePlan& plan, bool waits[kChannels]) {
    std::fill(waits, waits + kChannels, false);
    for (int s = 0; s < kFmSlots; ++s)
        if (plan.live[s] || (plan.from_cache[s] && r.batch_jobs.of_slot[s] >= 0)) waits[plan.owner[s]] = true;
}

// The items of the channels whose `waits` entry is `waiting` (every channel
// when `waits` is null) into b, with their voices; counts the frames those
// voices take as heard. The items go heaviest and lightest in turn, so that
// pairs of them weigh about the same and the heavier groups come first.
// Returns the number of items.
int gather_items(FmApu& fm, FmRenderer& r, ChannelTable& table, const MixedChannels& m, const VoicePlan& plan,
                 SumBatch& b, const bool* waits, bool waiting) {
    const auto chosen = [&](int c) { return waits == nullptr || waits[c] == waiting; };
    b.fm = &fm;
    b.r = &r;
    b.table = &table;
    b.plan = &plan;
    uint64_t voice_cost[kChannels] = {};
    std::fill(std::begin(b.slot_count), std::end(b.slot_count), 0);
    for (int s = 0; s < kFmSlots; ++s) {
        if (!plan.from_cache[s] && !plan.live[s]) continue;
        const int c = plan.owner[s];
        if (!chosen(c)) continue;
        b.slots[c][b.slot_count[c]++] = static_cast<uint8_t>(s);
        if (plan.live[s]) {
            voice_cost[c] += r.live_frames[s];
            continue;
        }
        const Cursor& cur = r.cursors[s];
        const uint32_t taken = note_heard(cur, r.frames, r.replayed);
        voice_cost[c] += kReplayFrameNs * taken;
        if (taken < r.frames && !cur.stretch->end.freed) voice_cost[c] += kLiveFrameNs * (r.frames - taken);
    }
    SumItem sorted[kChannels];
    int count = 0;
    for (int j = 0; j < m.count; ++j) {
        const int c = m.channel[j];
        if (!chosen(c)) continue;
        if (!plan.channel_used[c] && filter_at_rest(table.channels[c])) {
            table.channels[c].frame_sum = 0;   // silent and at rest: stays so
            continue;
        }
        sorted[count++] = SumItem{c, plan.channel_used[c], true, m.gains[j], voice_cost[c] + kMixFrameNs * r.frames};
    }
    for (int c = 0; c < kChannels; ++c)
        if (plan.channel_used[c] && !m.is_mixed[c] && chosen(c))
            sorted[count++] = SumItem{c, true, false, PanGains{0, 0}, voice_cost[c]};
    std::sort(sorted, sorted + count, [](const SumItem& a, const SumItem& b) { return a.cost > b.cost; });
    for (int k = 0, lo = 0, hi = count - 1; lo <= hi; ++k) {
        b.items[k] = (k % 2 == 0) ? sorted[lo++] : sorted[hi--];
        b.tallies[k] = Tally{};
    }
    return count;
}

}  // namespace

void sum_and_mix(FmApu& fm, FmRenderer& r, ChannelTable& table, const MixedChannels& m, const VoicePlan& plan,
                 StereoFrame* out, const bool* waits, bool waiting) {
    SumBatch b;
    const int count = gather_items(fm, r, table, m, plan, b, waits, waiting);
    // The pool weighs the batch by the frames of its channels; what the
    // voices add to that is learnt as part of the kind's rate.
    run_channel_groups(count, r.frames, out, r.pool, &r.mix_scratch, sum_group, &b, PoolSite::kFmChannelGroups);
    for (int k = 0; k < count; ++k) add_tally(fm, r, b.tallies[k]);
}

namespace {

// One batch of the jobs, then groups of the channels that do not wait for
// them: the workers that find no job left sum and mix those channels (into
// the scratch frames, added to `out` after the batch).
struct JobsBeside {
    Batch jobs;
    SumBatch sums;
    StereoFrame (*frames)[kBlockFrames];
    int first[kChannels + 1];   // group g is items first[g]..first[g+1]-1
    bool sounded[kChannels];
};

void run_job_or_group(void* context, uint32_t task, uint32_t worker) {
    JobsBeside& jb = *static_cast<JobsBeside*>(context);
    const uint32_t jobs = jb.jobs.groups;
    if (task < jobs) {
        run_job_group(&jb.jobs, task, worker);
        return;
    }
    const uint32_t g = task - jobs;
    jb.sounded[g] = sum_group(&jb.sums, jb.first[g], jb.first[g + 1], jb.frames[g], MixInto::kOverwrite);
}

}  // namespace

void sum_and_mix_beside_jobs(FmApu& fm, FmRenderer& r, ChannelTable& table, const MixedChannels& m,
                             const VoicePlan& plan, StereoFrame* out) {
    bool waits[kChannels];
    find_waiting(r, plan, waits);
    JobsBeside jb;
    const int count = gather_items(fm, r, table, m, plan, jb.sums, waits, false);
    sort_jobs(r);
    const uint64_t frames = job_frames(r);
    jb.jobs = Batch{&fm, &r, job_groups(r, frames)};
    jb.frames = r.mix_scratch.frames;
    int groups = 0;
    for (int first = 0; first < count; first += 2) jb.first[groups++] = first;
    jb.first[groups] = count;
    pool_run(*r.pool, jb.jobs.groups + static_cast<uint32_t>(groups), run_job_or_group, &jb,
             PoolWork{PoolSite::kFmVoices, frames});
    finish_jobs(r);
    for (int g = 0; g < groups; ++g)
        if (jb.sounded[g]) add_frames(out, jb.frames[g], r.frames);
    for (int k = 0; k < count; ++k) add_tally(fm, r, jb.sums.tallies[k]);
    sum_and_mix(fm, r, table, m, plan, out, waits, true);
}

}  // namespace fm_block
