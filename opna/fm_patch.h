// The 46-byte FM voice definition: algorithm, operator-0 feedback and eleven
// register-style parameters for each of the four operators.
#pragma once
#include <cstdint>

struct FmPatchOperator {
    uint8_t AR;    // attack rate 0..31, 0 = silent
    uint8_t DR;    // first decay rate 0..31
    uint8_t SR;    // sustain rate 0..31
    uint8_t RR;    // release rate 0..15
    uint8_t SL;    // sustain level 0..15, 3 dB steps
    uint8_t TL;    // total level 0..127, 0.75 dB steps
    uint8_t KS;    // key scaling 0..3
    uint8_t MUL;   // multiple 0..15, 0 = 1/2
    uint8_t DT1;   // fine detune: bits 0-1 row, bit 2 subtract
    uint8_t DT2;   // coarse detune ratio index 0..3
    uint8_t AM;    // LFO amplitude modulation on
};

struct FmPatch {
    uint8_t algorithm;   // 0..7, larger plays as 0
    uint8_t feedback;    // 0..7, larger acts as 0
    FmPatchOperator op[4];
};
static_assert(sizeof(FmPatch) == 46);
