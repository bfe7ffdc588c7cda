// The SSG envelope record: an SSG sound definition, byte by byte. A RAY song
// keeps these records in its envelope area, each after its voice number byte.
//
//   byte 0     mixer mode: 0 tone, 1 noise, 2 tone and noise, others silent
//   byte 1     noise period (0: no noise)
//   byte 2     hardware envelope shape, low 4 bits (0: the software envelope)
//   bytes 3-4  hardware envelope period, 16-bit little-endian (0: the
//              software envelope)
//   byte 5...  the software envelope's steps, two bytes each: a signed level
//              change and a duration; a level byte of 16 or 17 ends them
#pragma once
#include <cstdint>

#include "core/byte_cursor.h"

constexpr uint32_t kSsgModeOffset = 0;
constexpr uint32_t kSsgNoiseOffset = 1;
constexpr uint32_t kSsgShapeOffset = 2;
constexpr uint32_t kSsgPeriodOffset = 3;   // 16-bit little-endian
constexpr uint32_t kSsgStepsOffset = 5;    // also the size of the fixed part
constexpr uint32_t kSsgStepSize = 2;       // level change, duration
constexpr uint8_t kSsgStepsEnd16 = 16;     // level bytes that end the steps
constexpr uint8_t kSsgStepsEnd17 = 17;

constexpr bool ends_ssg_steps(uint8_t level) { return level == kSsgStepsEnd16 || level == kSsgStepsEnd17; }

// One record. `bytes` reads it from its first byte to the end of the
// record's area; nothing past that is read.
struct SsgEnvelope {
    ByteCursor bytes;
};
