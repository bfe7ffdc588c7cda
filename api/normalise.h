// Scaling a render to full level, in place.
#pragma once
#include <cstdint>

#include "core/common.h"
#include "core/console.h"
#include "core/stop_flag.h"

// Scales the first `frames` frames to full level by an integer factor and
// prints what it does. A non-zero `*stop` ends it between blocks of frames:
// it then returns false, with the samples as they were rendered. A long song
// is swept on up to `threads` threads.
// Scales the first `frames` frames by 10^(db / 20), each sample rounded to
// the nearest integer (halves away from zero) and clipped to 16 bits.
void apply_gain(StereoFrame* samples, uint32_t frames, double db);

// `seat_caller` false: the calling thread holds its own seat in the thread
// budget already (RunSettings::thread_seated).
bool normalise_samples(Console& console, StereoFrame* samples, uint32_t frames, const StopFlag* stop = nullptr,
                       uint32_t threads = 1, bool seat_caller = true);
