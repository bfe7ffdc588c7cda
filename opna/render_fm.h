#pragma once
#include <cstdint>

#include "core/common.h"
#include "channel/channel_table.h"
#include "opna/fm_apu.h"

struct WorkerPool;

// Adds `count` frames of the FM-family channels (kinds 4, 5, 6) into `out`,
// a run of up to kBlockFrames frames at a time: the voices on `pool` (may be
// null; the rendering pass's worker pool) and from the renderer's stretch
// cache (opna/fm_stretch_cache.h; the renderer: opna/fm_renderer.h), then the
// SSG voices and the channel mix. The bytes are those of fm_render_reference
// (opna/fm_render_reference.h), whatever the pool and the cache do
// (opna/fm_render_contract.h).
void render_fm(FmApu& fm, FmRenderer& renderer, uint32_t count, StereoFrame* out, ChannelTable& table,
               WorkerPool* pool);

// One frame of all busy SSG voices into their channels' frame_sum.
void render_ssg_frame(FmApu& fm, ChannelTable& table);
