// The sound device of the preview and of --play: ALSA's default PCM,
// 16-bit stereo, interleaved. The record is owned by the run that plays.
#pragma once
#include <cstdint>

#include "core/common.h"
#include "driver/preview.h"

struct AlsaDevice {
    void* pcm = nullptr;      // the open PCM (snd_pcm_t), null while closed
    bool failed = false;      // a write failed beyond recovery; later writes are skipped
    int open_error = 0;       // the library's (negative) code of the last failed open
};

// Opens the default PCM for 16-bit stereo at `rate`; false when it cannot
// (also when the program was built without sound device support).
bool alsa_open(AlsaDevice& device, uint32_t rate);
// Plays `count` frames, blocking at the device's pace.
void alsa_write(AlsaDevice& device, const StereoFrame* frames, uint32_t count);
// Lets the device play what it holds to the end, then closes it.
void alsa_drain_and_close(AlsaDevice& device);
// Stops at once, discarding what is queued, and closes.
void alsa_drop_and_close(AlsaDevice& device);
// Why the last open failed, as a sentence for the user.
const char* alsa_open_error_text(const AlsaDevice& device);

// The preview player's interface to `device`.
PcmSink alsa_sink(AlsaDevice& device);
