// The reference FM renderer: the literal definition the production renderer
// is held to. Every busy voice is rendered frame by frame on the calling
// thread, then the SSG voices and the channel mix, one frame at a time; no
// cache, no threads, no renderer state.
//
// Production never runs it: render_fm (opna/render_fm.h) renders a run of
// frames at a time and replays voices from its stretch cache, and must give
// the same bytes, the same channel sums and the same voice records, which
// tests/test_fm_renderer.cpp checks. The synthesis tests and golden scenes
// of tests/test_render_fm.cpp run here, where the records are always current.
#pragma once
#include <cstdint>

#include "core/common.h"
#include "channel/channel_table.h"
#include "opna/fm_apu.h"

// Adds `count` frames of the FM-family channels (kinds 4, 5, 6) into `out`.
void fm_render_reference(FmApu& fm, uint32_t count, StereoFrame* out, ChannelTable& table);
