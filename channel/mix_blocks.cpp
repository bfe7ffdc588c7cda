// Blocks of channels into the output: the kernel for a group
// (channel/mix_lanes.h), long runs split in time (channel/mix_split.h), and
// the groups of a block on the calling thread or side by side on the pool.
#include <algorithm>

#include "channel/mix.h"
#include "channel/mix_lanes.h"
#include "channel/mix_split.h"
#include "core/worker_pool.h"

const int16_t kZeroSums[kBlockFrames] = {};

namespace {

// The widest kernel the processor runs, for one block at most.
bool mix_vectors(const Lane* lanes, int n, bool filter, bool store, uint32_t count, StereoFrame* out) {
#if defined(MELKORA_WIDE_MIX)
    if (mix_vectors_wide()) {
        bool sounded = false;
        Lane moved[kMaxLanes];
        if (filter) {
            // Long runs split in time, up to kSplitMost frames at a time; the
            // rest as one.
#if defined(MELKORA_OCTET_MIX)
            const bool octets = mix_vectors_octet();
#else
            const bool octets = false;
#endif
            while (count >= kSplitLeast && (octets || quad_segments(n) > 1)) {
                bool part = false;
                const uint32_t piece = std::min(count, kSplitMost);
#if defined(MELKORA_OCTET_MIX)
                const uint32_t used = octets ? mix_split_octets(lanes, n, piece, out, store, part)
                                             : mix_split_quads(lanes, n, piece, out, store, part);
#else
                const uint32_t used = mix_split_quads(lanes, n, piece, out, store, part);
#endif
                sounded = sounded || part;
                count -= used;
                out += used;
                for (int k = 0; k < n; ++k) moved[k] = Lane{lanes[k].state, lanes[k].sums + used, lanes[k].gains};
                lanes = moved;
            }
        }
        return mix_quads(lanes, n, count, out, filter, store) || sounded;
    }
#endif
#if defined(MELKORA_PAIR_MIX)
    return mix_pairs(lanes, n, count, out, filter, store);
#else
    return mix_scalar_lanes(lanes, n, count, out, filter, store);
#endif
}

// The vectors' padding lanes read kZeroSums, one block long, so longer runs
// go a block at a time; the lanes' state carries over through the channels.
bool mix_group(const Lane* lanes, int n, bool filter, bool store, uint32_t count, StereoFrame* out) {
    if (count <= kBlockFrames) return mix_vectors(lanes, n, filter, store, count, out);
    bool sounded = false;
    for (uint32_t done = 0; done < count; done += kBlockFrames) {
        Lane part[kMaxLanes];
        for (int k = 0; k < n; ++k) part[k] = Lane{lanes[k].state, lanes[k].sums + done, lanes[k].gains};
        sounded = mix_vectors(part, n, filter, store, std::min(kBlockFrames, count - done), out + done) || sounded;
    }
    return sounded;
}

// True when the block changes nothing but frame_sum: the history is zero
// and so is every sum.
bool quiet_block(const ChannelState& s, const int16_t* sums, uint32_t count) {
    if (!filter_at_rest(s)) return false;
    int16_t any = 0;
    for (uint32_t i = 0; i < count; ++i) any = static_cast<int16_t>(any | sums[i]);
    return any == 0;
}

// The items of mix_channel_blocks' block, for run_channel_groups.
struct LaneGroups {
    const Lane* lanes;
    bool filter;
    uint32_t count;
};

bool mix_lane_group(void* context, int first, int end, StereoFrame* into, MixInto mode) {
    const LaneGroups& g = *static_cast<const LaneGroups*>(context);
    return mix_group(g.lanes + first, end - first, g.filter, mode == MixInto::kOverwrite, g.count, into);
}

struct GroupRun {
    ChannelGroupTask task;
    void* context;
    MixScratch* scratch;
    int first[kChannels + 1];   // group g is items first[g]..first[g+1]-1
    bool sounded[kChannels];
};

void run_group(void* context, uint32_t g, uint32_t) {
    GroupRun& r = *static_cast<GroupRun*>(context);
    r.sounded[g] = r.task(r.context, r.first[g], r.first[g + 1], r.scratch->frames[g], MixInto::kOverwrite);
}

}  // namespace

int mix_group_width(int left) {
#if defined(MELKORA_WIDE_MIX)
    if (mix_vectors_wide()) return left <= 8 ? left : left < 12 ? (left + 1) / 2 : 8;
#endif
#if defined(MELKORA_PAIR_MIX)
    return left == 5 ? 3 : left < 4 ? left : 4;
#else
    return left == 3 ? 3 : left < 2 ? left : 2;
#endif
}

bool mix_channel_group(ChannelTable& table, const ChannelBlock* blocks, int n, uint32_t count, StereoFrame* out,
                       MixInto into) {
    Lane lanes[kMaxLanes];
    n = std::min(n, kMaxLanes);
    if (n <= 0) return false;
    for (int k = 0; k < n; ++k) lanes[k] = Lane{&table.channels[blocks[k].channel], blocks[k].sums, blocks[k].gains};
    return mix_group(lanes, n, table.filter_enabled != 0, into == MixInto::kOverwrite, count, out);
}

void add_frames(StereoFrame* out, const StereoFrame* from, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        out[i].left = add_i16(out[i].left, from[i].left);
        out[i].right = add_i16(out[i].right, from[i].right);
    }
}

void mix_channel_block(ChannelTable& table, int channel, const int16_t* sums, uint32_t count, StereoFrame* out,
                       const PanGains& gains) {
    const Lane lane{&table.channels[channel], sums, gains};
    mix_group(&lane, 1, table.filter_enabled != 0, false, count, out);
}

namespace {

// The groups of one thread, straight into the output: a batch of one task,
// so that the pool learns the work's time from it.
struct AloneRun {
    int count;
    StereoFrame* out;
    ChannelGroupTask task;
    void* context;
};

void run_groups_alone(void* context, uint32_t, uint32_t) {
    const AloneRun& r = *static_cast<const AloneRun*>(context);
    for (int first = 0, w; first < r.count; first += w) {
        w = mix_group_width(r.count - first);
        r.task(r.context, first, first + w, r.out, MixInto::kAdd);
    }
}

}  // namespace

void run_channel_groups(int count, uint32_t frames, StereoFrame* out, WorkerPool* pool, MixScratch* scratch,
                        ChannelGroupTask task, void* context, PoolSite site) {
    if (count <= 0) return;
    const PoolWork work{site, uint64_t{frames} * static_cast<uint32_t>(count)};
    const uint32_t threads = pool != nullptr && scratch != nullptr
                                 ? pool_threads_for(*pool, static_cast<uint32_t>(count), work)
                                 : 1;
    // Side by side: as many groups as threads, pairs at most.
    const int width = std::clamp(static_cast<int>((static_cast<uint32_t>(count) + threads - 1) / threads), 1, 2);
    if (threads <= 1 || count <= width) {
        AloneRun alone{count, out, task, context};
        if (pool != nullptr)
            pool_run(*pool, 1, run_groups_alone, &alone, work);
        else
            run_groups_alone(&alone, 0, 0);
        return;
    }
    GroupRun run;
    run.task = task;
    run.context = context;
    run.scratch = scratch;
    int groups = 0;
    for (int first = 0; first < count; first += width) run.first[groups++] = first;
    run.first[groups] = count;
    pool_run(*pool, static_cast<uint32_t>(groups), run_group, &run, work);
    for (int g = 0; g < groups; ++g)
        if (run.sounded[g]) add_frames(out, scratch->frames[g], frames);
}

void mix_channel_blocks(ChannelTable& table, const ChannelBlock* blocks, int n, uint32_t count, StereoFrame* out,
                        WorkerPool* pool, MixScratch* scratch, PoolSite site) {
    const bool filter = table.filter_enabled != 0;
    for (uint32_t done = 0; done < count; done += kBlockFrames) {
        const uint32_t m = std::min(kBlockFrames, count - done);
        Lane lanes[kChannels];
        int active = 0;
        for (int j = 0; j < n; ++j) {
            ChannelState& s = table.channels[blocks[j].channel];
            const int16_t* sums = blocks[j].sums != nullptr ? blocks[j].sums + done : kZeroSums;
            if (quiet_block(s, sums, m)) {
                s.frame_sum = 0;
                continue;
            }
            lanes[active++] = Lane{&s, sums, blocks[j].gains};
        }
        LaneGroups groups{lanes, filter, m};
        run_channel_groups(active, m, out + done, pool, scratch, mix_lane_group, &groups, site);
    }
}
