// What every FM render call starts from: the FM-family channels it clears,
// sums and mixes (kinds Fm, FmDrums and Ssg, with their pan gains; neither
// changes inside a call), and the test for a call with nothing to render.
#pragma once
#include <cstdint>

#include "channel/channel_table.h"
#include "channel/mix.h"
#include "opna/fm_apu.h"

struct MixedChannels {
    int channel[kChannels];
    PanGains gains[kChannels];
    bool is_mixed[kChannels];
    int count;
};

void find_mixed_channels(const ChannelTable& table, MixedChannels& m);

bool any_ssg_busy(const FmApu& fm);

// With no FM voice, no SSG voice and no FM-family channel a call does
// nothing but advance the LFO clock: does that for `frames` frames and
// returns true.
bool fm_skip_if_idle(FmApu& fm, const MixedChannels& m, uint32_t frames);
