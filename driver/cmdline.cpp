// The reading of the positional numbers into RunSettings.
#include "driver/cmdline.h"

// Writes *value only when it returns Number, so a caller must look at the result first. Text after
// the digits is ignored: "48k" reads as 48, while "k48" and a lone "-" are Unreadable.
NumberRead read_number(const char* text, uint32_t* value) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    const char* p = text;
    while (is_space(*p)) ++p;
    if (*p == '\0') return NumberRead::Blank;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return NumberRead::Unreadable;
    // Accumulated modulo 2^32: a number outside 32 bits keeps its low 32 bits.
    uint32_t n = 0;
    while (*p >= '0' && *p <= '9') n = n * 10u + static_cast<uint32_t>(*p++ - '0');
    *value = negative ? 0u - n : n;
    return NumberRead::Number;
}

// Except for SAMPLE_RATE, Number falls through into Unreadable: the clamp or shift there works on
// the number just stored, or, for unreadable text, on whatever the field already held. Blank
// stores a fixed value that skips this step, so its channel numbers are already 0-based.
void apply_positional_numbers(int count, const char* const* numbers, RunSettings& s) {
    uint32_t n = 0;
    if (count > 0) {
        switch (read_number(numbers[0], &n)) {
        case NumberRead::Blank: s.FORCE_NES = 4; break;
        case NumberRead::Number: s.FORCE_NES = n; [[fallthrough]];
        case NumberRead::Unreadable:
            if (s.FORCE_NES >= 256) s.FORCE_NES = 255;
            break;
        }
    }
    if (count > 1) {
        switch (read_number(numbers[1], &n)) {
        case NumberRead::Blank: s.SAMPLE_RATE = 44100; break;
        // Stored without a clamp, so zero and negative rates are passed on as they are.
        case NumberRead::Number: s.SAMPLE_RATE = static_cast<int32_t>(n); break;
        case NumberRead::Unreadable: break;
        }
    }
    if (count > 2) {
        switch (read_number(numbers[2], &n)) {
        case NumberRead::Blank: s.PSG_VOICES = 64; break;
        // The cut to 16 bits comes before the clamp: 300 ends as 255, but 65536 ends as 0.
        case NumberRead::Number: s.PSG_VOICES = static_cast<uint16_t>(n); [[fallthrough]];
        case NumberRead::Unreadable:
            if (s.PSG_VOICES >= 256) s.PSG_VOICES = 255;
            break;
        }
    }
    if (count > 3) {
        switch (read_number(numbers[3], &n)) {
        case NumberRead::Blank: s.TRIANGLE_PART = 2; break;
        case NumberRead::Number: s.TRIANGLE_PART = static_cast<int32_t>(n); [[fallthrough]];
        case NumberRead::Unreadable:
            // A typed 3 becomes 2 and 0 becomes -1; a negative number gives 2.
            s.TRIANGLE_PART = s.TRIANGLE_PART >= 0 ? s.TRIANGLE_PART - 1 : 2;
            break;
        }
    }
    if (count > 4) {
        switch (read_number(numbers[4], &n)) {
        case NumberRead::Blank: s.DRUM_PART = 9; break;
        case NumberRead::Number: s.DRUM_PART = static_cast<int32_t>(n); [[fallthrough]];
        case NumberRead::Unreadable:
            // Moves one step towards zero from either side: 10 becomes 9 and -10 becomes -9, while
            // 0 becomes -1.
            s.DRUM_PART = s.DRUM_PART > 0 ? s.DRUM_PART - 1 : s.DRUM_PART == 0 ? -1 : s.DRUM_PART + 1;
            break;
        }
    }
    if (count > 5) {
        switch (read_number(numbers[5], &n)) {
        case NumberRead::Blank: s.NES_NOISES = 16; break;
        case NumberRead::Number: s.NES_NOISES = static_cast<uint16_t>(n); [[fallthrough]];
        case NumberRead::Unreadable:
            if (s.NES_NOISES >= 16) s.NES_NOISES = 16;
            break;
        }
    }
}
