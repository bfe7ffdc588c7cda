#pragma once
#include <cstdint>

#include "core/common.h"
#include "channel/channel_table.h"
#include "nes/nes_apu.h"

// Adds `frames` frames of the NES channels (kinds 1, 2, 3) into `out`, which
// the timeline has zeroed.
void render_nes(NesApu& apu, uint32_t frames, StereoFrame* out, ChannelTable& table);
