// Written by tests/support/ray_reference_model.py --write; ctest's
// ray_reference_model checks that this file and tests/fixtures/ray_song.ray
// still match the model.
#pragma once
#include <cstdint>

namespace ray_model {

// tests/fixtures/ray_song.ray at 44100 Hz: frames, voice peaks, the SHA-256 of
// the rendered samples before normalisation, the peak and the applied factor,
// and the SHA-256 of the whole WAV file the program writes.
constexpr uint32_t kFrames = 88200;
constexpr int kFmPeak = 4;
constexpr int kSsgPeak = 2;
constexpr const char* kSamplesSha256 = "7d73687780415468c2a07688e17f6eacca860c0dba086dcf06e4880a83b391da";
constexpr int kPeak = 148;
constexpr int kFactor = 221;
constexpr const char* kWavSha256 = "b1c644519ce27181688b240a7eb55d64e227524011002565d03d83032ab60a17";
constexpr const char* kDeltaSums = "200 200 160 170 0 0 0 0 0 0 ";

}  // namespace ray_model
