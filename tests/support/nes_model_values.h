// Written by tests/support/nes_reference_model.py --write; ctest's
// nes_reference_model checks that this file and tests/fixtures/nes_song.mid
// still match the model.
#pragma once
#include <cstdint>

namespace nes_model {

// tests/fixtures/nes_song.mid at 44100 Hz with TRIANGLE_PART 2: frames, the
// SHA-256 of the rendered samples before normalisation, and a few frames.
constexpr uint32_t kSongFrames = 47406;
constexpr const char* kSongSha256 = "d0fda54a69c6896528f5df99b6969edfd59a2c6f6534e146d1a408213a8f20fc";
struct Frame {
    uint32_t index;
    int16_t left, right;
};
constexpr Frame kSongFrameSamples[] = {{0, 0, 0}, {1, 24, 7}, {2, 111, 37}, {1000, 214, 206}, {20000, 352, 191}, {40000, 0, 0}, {47405, 0, 0}};

}  // namespace nes_model
