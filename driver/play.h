// --play: the finished file played through the sound device from its first
// frame to its last, at its final level, read back chunk by chunk from what
// it was rendered into (no second copy of the samples).
#pragma once
#include <cstdint>

#include "api/output_file.h"
#include "core/common.h"
#include "core/stop_flag.h"
#include "driver/alsa_sink.h"

enum class PlayResult { Played, Stopped, NoDevice };

// Plays `frames` frames of `samples` at `rate` on `device` (opened and closed
// here), with a progress line on standard error when `progress` is set. A
// stop request (Ctrl-C) ends playback at once; so does a file cut short
// meanwhile, where its frames end.
PlayResult play_finished(AlsaDevice& device, const KeptSamples& samples, uint32_t frames, uint32_t rate,
                         bool progress, const StopFlag& stop);
