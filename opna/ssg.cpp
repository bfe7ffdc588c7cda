#include "opna/fm_apu.h"
#include "opna/render_fm.h"

void ssg_note(FmApu&, uint8_t, const ChannelTable&, const SsgEnvelope*, uint8_t, uint8_t) {}
void render_ssg_frame(FmApu&, ChannelTable&) {}
