// The eight FM algorithms: which operators modulate which, and which are
// heard. fm_set_algorithm takes a voice's carriers from here and the
// renderers wire its operators from here (opna/fm_operator.cpp).
#pragma once
#include <cstdint>

#include "opna/fm_apu.h"

struct FmAlgorithm {
    // Bit j of modulators[k]: operator j's output is added into operator k's
    // phase. Only lower operators feed higher ones, so evaluating 0 to 3 in
    // order has every input ready; operator 0 takes its own feedback instead.
    uint8_t modulators[4];
    uint8_t carriers;   // bit k: operator k is heard
};

constexpr FmAlgorithm kFmAlgorithms[8] = {
    {{0, 0b0001, 0b0010, 0b0100}, 0b1000},   // 0: op0 -> op1 -> op2 -> op3
    {{0, 0, 0b0011, 0b0100}, 0b1000},        // 1: (op0 + op1) -> op2 -> op3
    {{0, 0, 0b0010, 0b0101}, 0b1000},        // 2: (op0 + (op1 -> op2)) -> op3
    {{0, 0b0001, 0, 0b0110}, 0b1000},        // 3: ((op0 -> op1) + op2) -> op3
    {{0, 0b0001, 0, 0b0100}, 0b1010},        // 4: (op0 -> op1) + (op2 -> op3)
    {{0, 0b0001, 0b0001, 0b0001}, 0b1110},   // 5: op0 -> (op1 + op2 + op3)
    {{0, 0b0001, 0, 0}, 0b1110},             // 6: (op0 -> op1) + op2 + op3
    {{0, 0, 0, 0}, 0b1111},                  // 7: op0 + op1 + op2 + op3
};

// Values above 7 play as algorithm 0.
constexpr int fm_algorithm_index(uint8_t algorithm) { return algorithm < 8 ? algorithm : 0; }

// The voice_status carrier bits of an algorithm.
constexpr uint8_t fm_carrier_status(uint8_t algorithm) {
    return static_cast<uint8_t>(kFmAlgorithms[fm_algorithm_index(algorithm)].carriers << 4);
}
static_assert(fm_carrier_status(0) == carrier_bit(3) && fm_carrier_status(7) == kStatusCarrierBits);
