// Small shared types and the arithmetic helpers every renderer uses.
//
// Every conversion of a double to an integer field goes through trunc_i64:
// truncation toward zero to 64 bits, with NaN and out-of-range values giving
// INT64_MIN (what the processor's truncating conversion yields), so no
// conversion is undefined behaviour. Narrower fields keep the low bits of that
// 64-bit value. Wrapping additions go through unsigned arithmetic.
#pragma once
#include <bit>
#include <cstdint>
#include <numbers>

static_assert(std::endian::native == std::endian::little,
              "the output file's samples are written in place as little-endian");

constexpr double kPi = std::numbers::pi;

// What a channel plays on: the synthesizer family and its voice kind.
enum class SynthKind : uint32_t {
    Silent = 0,
    NesPulse = 1,
    NesTriangle = 2,
    NesNoiseDrums = 3,
    Fm = 4,
    FmDrums = 5,
    Ssg = 6,
};

// The timeline cuts every run of frames into blocks of at most this many, and
// the renderers size their per-block scratch by it.
constexpr uint32_t kBlockFrames = 4096;

// One output frame; the layout of a frame in the WAV file's sample area.
struct StereoFrame {
    int16_t left;
    int16_t right;
};
static_assert(sizeof(StereoFrame) == 4);

constexpr int64_t trunc_i64(double x) {
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(x);
}
constexpr uint32_t trunc_u32(double x) { return static_cast<uint32_t>(static_cast<uint64_t>(trunc_i64(x))); }
constexpr int32_t trunc_i32(double x) { return static_cast<int32_t>(trunc_u32(x)); }
constexpr uint16_t trunc_u16(double x) { return static_cast<uint16_t>(static_cast<uint64_t>(trunc_i64(x))); }
constexpr uint8_t trunc_u8(double x) { return static_cast<uint8_t>(static_cast<uint64_t>(trunc_i64(x))); }

// a + b kept in 16 bits (wraps modulo 65536).
constexpr int16_t add_i16(int16_t a, int32_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)));
}
// Low 16 bits of a 32-bit value as a signed sample.
constexpr int16_t wrap_i16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

// VoiceTag: channel in the high byte, note in the low byte; 0 marks a free voice.
constexpr uint16_t voice_tag(uint32_t channel, uint32_t note) {
    return static_cast<uint16_t>(channel * 256u + note);
}
