#pragma once
#include <cstdint>

#include "core/settings.h"

enum class NumberRead { Blank, Unreadable, Number };

// Reads a number as "%d" does: leading white space, an optional sign, decimal
// digits up to the first other character. The value keeps its low 32 bits.
NumberRead read_number(const char* text, uint32_t* value);

// Reads FORCE_NES, SAMPLE_RATE, PSG_VOICES, TRIANGLE_PART, DRUM_PART and
// NES_NOISES from the positional numbers after the song path (count of them
// given; absent ones keep their defaults) with their clamps and the 1-based
// to 0-based channel rules.
void apply_positional_numbers(int count, const char* const* numbers, RunSettings& settings);
