#pragma once
#include <cstdint>

#include "core/common.h"
#include "channel/channel_table.h"
#include "opna/fm_apu.h"

struct WorkerPool;

// Adds `count` frames of the FM-family channels (kinds 4, 5, 6) into `out`.
// `pool` (may be null) is the rendering pass's worker pool. With a renderer
// attached (FmApu::renderer, opna/fm_voice_cache.h) the voices are rendered a
// block at a time on the pool and replayed from its stretch cache; without
// one, frame by frame on the calling thread.
void render_fm(FmApu& fm, uint32_t count, StereoFrame* out, ChannelTable& table, WorkerPool* pool);

// One frame of all busy SSG voices into their channels' frame_sum.
void render_ssg_frame(FmApu& fm, ChannelTable& table);
