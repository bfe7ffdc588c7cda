#include "opna/render_fm.h"

void render_fm(FmApu&, uint32_t, StereoFrame*, ChannelTable&) {}
double fm_operator_output(FmApu&, FmVoice&, int, double) { return 0.0; }
double fm_envelope(FmApu&, FmVoice&, int) { return 0.0; }
