#pragma once
#include <cstdint>

#include "core/common.h"
#include "channel/channel_table.h"
#include "nes/nes_apu.h"

struct WorkerPool;
struct MixScratch;

// Adds `frames` frames of the NES channels (kinds 1, 2, 3) into `out`, which
// the timeline has zeroed. With a pool of several threads and a scratch the
// channels are rendered side by side; pool and scratch may be null (then
// everything runs on the calling thread). The frames are the same either way.
void render_nes(NesApu& apu, uint32_t frames, StereoFrame* out, ChannelTable& table, WorkerPool* pool,
                MixScratch* scratch);
