// The chip's LFO: its rate, shared by every voice, and each voice's pitch and
// amplitude modulation depths, set from register-style values.
#pragma once
#include <cstdint>

#include "opna/fm_apu.h"

// Sets the FmApu's LFO rate from the 16-bit frequency value v (setting
// ((v * 7) >> 14) & 0xFF; values of 18,725 and more take the fastest rate)
// and the slot's depths from its PMS and AMS values (0-63, 64-126 and 127
// select the first three entries of their tables).
void fm_apply_lfo(FmApu& fm, FmRenderer* renderer, uint8_t slot, uint16_t frequency_value, uint8_t pms,
                  uint8_t ams);
