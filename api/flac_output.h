// FLAC output: the finished (normalised) samples encoded with libFLAC as a
// 16-bit stereo stream at the run's rate.
#pragma once
#include <cstdint>
#include <string>

#include "core/common.h"
#include "api/output_file.h"
#include "core/stop_flag.h"

// True when the output name ends in ".flac" (any case).
bool is_flac_name(const std::string& name);

// True when a FLAC stream can carry `rate` frames per second.
bool flac_can_hold_rate(uint32_t rate);

// Encodes the first `frames` frames of `file`'s sample area into the file
// itself, from its start; a set `*stop` ends it between blocks. Returns an
// empty string, or why it failed (after a stop: "interrupted").
std::string write_flac(OutputFile& file, uint32_t frames, uint32_t rate, const StopFlag* stop = nullptr);
