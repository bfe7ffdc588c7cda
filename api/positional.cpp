#include "api/positional.h"

#include <iterator>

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

namespace {

// The six fields, read and written as 64-bit values. A number is stored as
// the field's type keeps it: a uint32_t as read, an int32_t as the same 32
// bits read as signed, a uint16_t as its low 16 bits.
enum class Field : uint8_t { ForceNes, SampleRate, PsgVoices, TrianglePart, DrumPart, NesNoises };

int64_t get(const RunSettings& s, Field f) {
    switch (f) {
    case Field::ForceNes: return s.FORCE_NES;
    case Field::SampleRate: return s.SAMPLE_RATE;
    case Field::PsgVoices: return s.PSG_VOICES;
    case Field::TrianglePart: return s.TRIANGLE_PART;
    case Field::DrumPart: return s.DRUM_PART;
    case Field::NesNoises: return s.NES_NOISES;
    }
    return 0;
}

void set(RunSettings& s, Field f, int64_t v) {
    switch (f) {
    case Field::ForceNes: s.FORCE_NES = static_cast<uint32_t>(v); break;
    case Field::SampleRate: s.SAMPLE_RATE = static_cast<int32_t>(v); break;
    case Field::PsgVoices: s.PSG_VOICES = static_cast<uint16_t>(v); break;
    case Field::TrianglePart: s.TRIANGLE_PART = static_cast<int32_t>(v); break;
    case Field::DrumPart: s.DRUM_PART = static_cast<int32_t>(v); break;
    case Field::NesNoises: s.NES_NOISES = static_cast<uint16_t>(v); break;
    }
}

// What happens to a stored number, and to the field's value under text
// that is not a number.
enum class Finish : uint8_t {
    Keep,
    AtMost255,
    AtMost16,
    TriangleChannel,   // 1-based MIDI channel to 0-based; 0 is none (-1), a negative number channel 3
    DrumChannel,       // 1-based to 0-based; 0 gives -1, -n gives -(n - 1): the silenced channel, negated
};

int64_t finish(Finish f, int64_t v) {
    switch (f) {
    case Finish::Keep: return v;
    case Finish::AtMost255: return v > 255 ? 255 : v;
    case Finish::AtMost16: return v > 16 ? 16 : v;
    case Finish::TriangleChannel: return v >= 0 ? v - 1 : 2;
    case Finish::DrumChannel: return v > 0 ? v - 1 : v == 0 ? -1 : v + 1;
    }
    return v;
}

// One positional number. A blank argument sets `blank` and nothing more. A
// number is stored in the field, then finished; for text that is not a
// number the field's value is finished as it stands.
struct PositionalNumber {
    Field field;
    int64_t blank;
    Finish finish;
};

// In the order of the command line; the comments say how the field's type
// keeps a number.
constexpr PositionalNumber kPositionalNumbers[] = {
    {Field::ForceNes, 4, Finish::AtMost255},            // uint32_t: a negative number is above 255
    {Field::SampleRate, 44100, Finish::Keep},           // int32_t
    {Field::PsgVoices, 64, Finish::AtMost255},          // uint16_t: low 16 bits, then the clamp
    {Field::TrianglePart, 2, Finish::TriangleChannel},  // int32_t
    {Field::DrumPart, 9, Finish::DrumChannel},          // int32_t
    {Field::NesNoises, 16, Finish::AtMost16},           // uint16_t: low 16 bits, then the clamp
};
constexpr int kPositionalCount = static_cast<int>(std::size(kPositionalNumbers));

}  // namespace

void apply_positional_numbers(int count, const char* const* numbers, RunSettings& s) {
    for (int i = 0; i < count && i < kPositionalCount; ++i) {
        const PositionalNumber& p = kPositionalNumbers[i];
        uint32_t n = 0;
        switch (read_number(numbers[i], &n)) {
        case NumberRead::Blank: set(s, p.field, p.blank); continue;
        case NumberRead::Number: set(s, p.field, n); break;
        case NumberRead::Unreadable: break;
        }
        set(s, p.field, finish(p.finish, get(s, p.field)));
    }
}
