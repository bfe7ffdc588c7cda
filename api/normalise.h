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
// The pieces of the scaling, for a caller that renders and scales by parts
// (a stream): the peak of `frames` frames, at least `peak`; the factor a
// peak gives (the integer quotient of 32767, 0 for a silent song; the
// samples are scaled when it is 1 or more); `frames` frames copied from
// `from` to `to` scaled by it (they may be the same).
int32_t frames_peak(const StereoFrame* frames, uint32_t count, int32_t peak);
int32_t normalise_factor(int32_t peak);
void scale_frames(const StereoFrame* from, StereoFrame* to, uint32_t frames, int32_t factor);

// Scales the first `frames` frames by 10^(db / 20), each sample rounded to
// the nearest integer (halves away from zero) and clipped to 16 bits.
void apply_gain(StereoFrame* samples, uint32_t frames, double db);

// `seat_caller` false: the calling thread holds its own seat in the thread
// budget already (RunSettings::thread_seated).
bool normalise_samples(Console& console, StereoFrame* samples, uint32_t frames, const StopFlag* stop = nullptr,
                       uint32_t threads = 1, bool seat_caller = true);
