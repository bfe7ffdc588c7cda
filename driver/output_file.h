// The output WAV file: created, sized from the counting pass, mapped so that
// the rendering pass writes its samples straight into it, normalised in place
// and finished by writing its chunk sizes.
#pragma once
#include <cstdint>

#include "core/common.h"

constexpr uint32_t kWavHeaderBytes = 44;
// 44 + 4 * N must fit in 32 bits.
constexpr uint64_t kMaxOutputFrames = (0xFFFFFFFFull - kWavHeaderBytes) / 4;

struct OutputFile {
    int fd = -1;
    uint8_t* view = nullptr;     // header at 0, samples at 44
    uint32_t view_bytes = 0;
    uint32_t capacity = 0;       // N frames
    StereoFrame* samples() const { return reinterpret_cast<StereoFrame*>(view + kWavHeaderBytes); }
};

// Creates (or replaces) the file for reading and writing; returns 0 or the
// system error code.
int open_output_file(OutputFile& file, const char* name);
// Sizes the file to 44 + 4 * frames bytes (its space reserved on disk) and
// maps it. Returns 0, or the error code; *stage is 2 when sizing failed, 3
// when the view could not be mapped.
int map_output_file(OutputFile& file, uint32_t frames, int* stage);
// Writes every header field except the two sizes, which stay 0.
void write_wav_header(OutputFile& file, uint32_t rate);
// Writes the data size 4 * frames and the RIFF size 4 * frames + 36.
void finish_wav_header(OutputFile& file, uint32_t frames);
// Releases the view and the file.
void close_output_file(OutputFile& file);

// Scales the first `frames` frames to full level by an integer factor and
// prints what it does.
void normalise_samples(StereoFrame* samples, uint32_t frames);
