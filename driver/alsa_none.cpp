// The sound device of a build without ALSA (MELKORA_PREVIEW=OFF): it never
// opens, so every run renders without preview and --play is refused.
#include "driver/alsa_sink.h"

namespace {

bool sink_open(void*, uint32_t) { return false; }
void sink_write(void*, const StereoFrame*, uint32_t) {}
void sink_drop_and_close(void*) {}

}  // namespace

bool alsa_open(AlsaDevice&, uint32_t) { return false; }
void alsa_write(AlsaDevice&, const StereoFrame*, uint32_t) {}
void alsa_drain_and_close(AlsaDevice& device) { device.pcm = nullptr; }
void alsa_drop_and_close(AlsaDevice& device) { device.pcm = nullptr; }
const char* alsa_open_error_text(const AlsaDevice&) { return "this melkora was built without sound device support"; }

PcmSink alsa_sink(AlsaDevice& device) { return PcmSink{&device, sink_open, sink_write, sink_drop_and_close}; }
