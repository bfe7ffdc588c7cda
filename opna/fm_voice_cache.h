// The FM voice renderer's working memory: the cache of rendered voice
// stretches, each slot's place in the stretch it plays, and the buffers the
// voices are summed in. One is made per rendering pass and attached to the
// FmApu (FmApu::renderer); without one, render_fm renders every voice frame by
// frame as it always has.
//
// A slot that plays from the cache keeps its record as it was when it began
// (or was last brought up to date); only its tag and key-off bits, which the
// slot searches read, are kept current, and a slot that ends is given its end
// record at once. Every opna/ function that reads or changes a voice first
// brings it up to date with fm_sync_voice; code that reads voice records
// directly after render_fm calls fm_sync_voices first.
#pragma once
#include <cstdint>

#include "opna/fm_apu.h"

struct FmRenderer;

// Size of the stretch cache's block: stretch records, segments and
// checkpoints together (its pages are only touched as it fills).
constexpr uint64_t kFmCacheBudgetBytes = 192ull << 20;

struct FmRenderStats {
    uint64_t voice_frames_rendered = 0;   // frames computed operator by operator, re-simulation included
    uint64_t voice_frames_replayed = 0;   // frames of output that repeat frames rendered before
    uint64_t cache_peak_bytes = 0;
};

// cache: replay stretches rendered before (off: every voice renders live,
// still a block at a time and on the pool render_fm is given).
FmRenderer* fm_renderer_create(bool cache, uint64_t budget_bytes = kFmCacheBudgetBytes);
void fm_renderer_destroy(FmRenderer* renderer);
FmRenderStats fm_renderer_stats(const FmRenderer& renderer);

// Brings slot `slot` (or every slot, or the busy slots of a channel) up to the
// exact record of the current frame. Does nothing without a renderer.
void fm_sync_voice(FmApu& fm, int slot);
void fm_sync_channel_voices(FmApu& fm, uint8_t channel);
void fm_sync_voices(FmApu& fm);
