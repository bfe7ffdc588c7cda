#include "nes/render_nes.h"

void render_nes(NesApu&, uint32_t, StereoFrame*, ChannelTable&) {}
