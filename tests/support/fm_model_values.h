// Written by tests/support/fm_reference_model.py --write --slow; ctest's
// fm_reference_model checks that this file and tests/fixtures/fm_song.mid
// still match the model (all but the two slow scenes, which only --slow
// recomputes).
#pragma once
#include <cstdint>

namespace fm_model {

// tests/fixtures/fm_song.mid at 44100 Hz: frames, FM voice peak, SHA-256 of
// the rendered samples before normalisation, and a few frames.
constexpr uint32_t kSongFrames = 46303;
constexpr int kSongFmPeak = 19;
constexpr const char* kSongSha256 = "afed0b7e1dea1e87e6bd2ef74ef9e89491c97c9e5345bec2cb57aa8f71b27de9";
struct Frame {
    uint32_t index;
    int16_t left, right;
};
constexpr Frame kSongFrameSamples[] = {{0, 0, 0}, {1, 0, 0}, {100, -246, 4}, {1000, -8, 225}, {5000, -236, -127}, {20000, -39, 109}};

// test_render_fm's render_scene(rate, lfo): FNV-1a of its frames and pool
// counters.
constexpr uint64_t kScene44100 = 0xe61a114958591492ull;   // render_scene(44100, false)
constexpr uint64_t kScene44100Lfo = 0x95a6fbea53917c2dull;   // render_scene(44100, true)
constexpr uint64_t kScene7000 = 0xdfc1ebaca2de2407ull;   // render_scene(7000, false)
constexpr uint64_t kScene500Lfo = 0x8f10a0d9289e6650ull;   // render_scene(500, true)

}  // namespace fm_model
