// The per-channel resonant low-pass biquad and the constant-power stereo mix
// that both synthesizer families pass their channel sums through.
#pragma once
#include "core/common.h"
#include "channel/channel_table.h"

// Recomputes the channel's six coefficients from resonance, cutoff and the
// table's sample rate; clears the output history only.
void update_channel_filter(ChannelTable& table, int channel);

// The constant-power pan gains of a channel: cos(g) and cos(g - pi/2), with
// g = pan * (pi/2) / 127.
struct PanGains {
    double left;
    double right;
};
PanGains pan_gains(const ChannelState& state);
// The gains the mix uses for `channel`: its pan's, or none for a muted
// channel, whose filter still runs so that nothing else changes.
inline PanGains channel_gains(const ChannelTable& table, int channel) {
    if ((table.setup.muted >> channel) & 1u) return PanGains{0, 0};
    return pan_gains(table.channels[channel]);
}

// True when the channel's filter history is all zero: with silent input the
// filter then stays at rest and adds nothing.
inline bool filter_at_rest(const ChannelState& s) {
    return s.filter_x1 == 0 && s.filter_x2 == 0 && s.filter_y1 == 0 && s.filter_y2 == 0;
}

// Filters the channel's frame_sum (when filter_enabled), leaves the filtered
// value in frame_sum, and adds the scaled result, panned by `gains` (the
// channel's pan_gains; a renderer computes them once per call, since the pan
// cannot change within it), into `frame`.
void mix_channel_frame(ChannelTable& table, int channel, StereoFrame& frame, const PanGains& gains);

// ---- Mixing a block of frames ----------------------------------------------
//
// A renderer that has its channels' per-frame voice sums for a block of frames
// can mix the block in one call. For every frame i it does exactly what
// setting frame_sum to sums[i] and calling mix_channel_frame does: the filter
// history, the skip of a channel at rest and the frame_sum left at the end
// are those of the per-frame calls.

// Mixes `count` frames of one channel into out[0..count) (added, wrapping).
void mix_channel_block(ChannelTable& table, int channel, const int16_t* sums, uint32_t count, StereoFrame* out,
                       const PanGains& gains);

// One channel of a side-by-side mix.
struct ChannelBlock {
    int channel;
    PanGains gains;
    const int16_t* sums;   // the block's per-frame voice sums; null: all zero
};

// Scratch for the side-by-side mix: one block of frames per group of channels.
struct MixScratch {
    StereoFrame frames[kChannels][kBlockFrames];
};

// Mixes count frames of n channels (at most kMixGroupChannels, sums not
// null) on the calling thread, each like mix_channel_block, stepped together
// so that their filters overlap. kAdd adds their contributions into out;
// kOverwrite stores the contributions' total in out (a block of its own,
// later added into the output with add_frames). Returns false when every
// channel was at rest on every frame: nothing was added, a stored block is
// all zero.
#if defined(__SSE2__) && !defined(MELKORA_NO_VECTOR_MIX)
constexpr int kMixGroupChannels = 8;
#else
constexpr int kMixGroupChannels = 4;
#endif
enum class MixInto { kAdd, kOverwrite };
bool mix_channel_group(ChannelTable& table, const ChannelBlock* blocks, int n, uint32_t count, StereoFrame* out,
                       MixInto into);

// out[i] += from[i] for count frames, both samples wrapping.
void add_frames(StereoFrame* out, const StereoFrame* from, uint32_t count);

// The filter's recursion runs through a division and two conversions per
// frame, so a channel is bound by that chain's latency, and a group keeps
// as many chains in flight as its vectors hold: up to eight channels where
// the processor has four-lane vectors, four with two-lane ones; elsewhere
// two channels side by side overlap their chains almost fully and more are
// bound by the divisions. On one thread channels go in groups of that
// width, never leaving a channel alone when it can join another. `left`:
// channels not yet in a group.
int mix_group_width(int left);

#include "core/worker_pool.h"

// ---- Groups of channels side by side ---------------------------------------
//
// A renderer works on a block's channels in groups. A group task mixes the
// renderer's items [first, end) into `into` as mix_channel_group does with
// `mode`, and returns false when nothing was mixed in (a stored block is then
// all zero). Tasks of different groups touch different channels.
using ChannelGroupTask = bool (*)(void* context, int first, int end, StereoFrame* into, MixInto mode);

// Runs the `count` items of a block of `frames` frames (at most kBlockFrames)
// in groups and adds them into `out`. With a pool of several threads and a
// scratch, as many groups as threads (pairs at most) run side by side, each
// into its own block of `scratch`, and the blocks are then added into `out`;
// otherwise, or when one group would hold every item, the groups (of
// mix_group_width items) run on the calling thread straight into `out`. The
// samples are the same either way.
// `site`: the kind of work, for the pool's estimate of what sharing the
// groups gains (see core/worker_pool.h).
void run_channel_groups(int count, uint32_t frames, StereoFrame* out, WorkerPool* pool, MixScratch* scratch,
                        ChannelGroupTask task, void* context, PoolSite site = PoolSite::kChannelGroups);

// Mixes count frames of the n channels of `blocks` (distinct channels, in any
// order) into `out`. Every sample is the same as that of mixing the channels
// frame by frame in any channel order: the contributions are added modulo
// 65536. With a pool of several threads the channels are mixed side by side,
// in groups, each group into its own block of `scratch`, and the blocks are
// then added into `out`; otherwise (pool null or of one thread, scratch may
// then be null) they are mixed on the calling thread straight into `out`.
// A channel at rest whose sums are all zero costs nothing.
void mix_channel_blocks(ChannelTable& table, const ChannelBlock* blocks, int n, uint32_t count, StereoFrame* out,
                        WorkerPool* pool, MixScratch* scratch, PoolSite site = PoolSite::kChannelGroups);
