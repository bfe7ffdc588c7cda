#include "api/positional.h"

#include <iterator>
#include <type_traits>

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

// A field of RunSettings, read and written as a 64-bit value. A number is
// stored as the field's type keeps it: a uint32_t as read, an int32_t as the
// same 32 bits read as signed, a uint16_t as its low 16 bits.
struct SettingField {
    int64_t (*get)(const RunSettings&);
    void (*set)(RunSettings&, int64_t);
};

template <auto Member>
constexpr SettingField kField = {
    [](const RunSettings& s) -> int64_t { return s.*Member; },
    [](RunSettings& s, int64_t v) { s.*Member = static_cast<std::remove_reference_t<decltype(s.*Member)>>(v); },
};

template <int64_t Limit>
int64_t at_most(int64_t v) { return v > Limit ? Limit : v; }

// 1-based MIDI channel to 0-based; 0 is none (-1), a negative number channel 3.
int64_t triangle_channel(int64_t v) { return v >= 0 ? v - 1 : 2; }

// 1-based MIDI channel to 0-based; 0 gives -1 and a negative number -n gives
// -(n - 1): the silenced channel's number, negated.
int64_t drum_channel(int64_t v) { return v > 0 ? v - 1 : v == 0 ? -1 : v + 1; }

// One positional number. A blank argument sets `blank` and nothing more. A
// number is stored in the field, then goes through `finish`; for text that
// is not a number the field's value goes through `finish` as it stands. No
// finish: the value is kept as it is.
struct PositionalNumber {
    SettingField field;
    int64_t blank;
    int64_t (*finish)(int64_t);
};

// In the order of the command line; the comments say how the field's type
// keeps a number.
constexpr PositionalNumber kPositionalNumbers[] = {
    {kField<&RunSettings::FORCE_NES>, 4, at_most<255>},          // uint32_t: a negative number is above 255
    {kField<&RunSettings::SAMPLE_RATE>, 44100, nullptr},         // int32_t
    {kField<&RunSettings::PSG_VOICES>, 64, at_most<255>},        // uint16_t: low 16 bits, then the clamp
    {kField<&RunSettings::TRIANGLE_PART>, 2, triangle_channel},  // int32_t
    {kField<&RunSettings::DRUM_PART>, 9, drum_channel},          // int32_t
    {kField<&RunSettings::NES_NOISES>, 16, at_most<16>},         // uint16_t: low 16 bits, then the clamp
};
constexpr int kPositionalCount = static_cast<int>(std::size(kPositionalNumbers));

}  // namespace

void apply_positional_numbers(int count, const char* const* numbers, RunSettings& s) {
    for (int i = 0; i < count && i < kPositionalCount; ++i) {
        const PositionalNumber& p = kPositionalNumbers[i];
        uint32_t n = 0;
        switch (read_number(numbers[i], &n)) {
        case NumberRead::Blank: p.field.set(s, p.blank); continue;
        case NumberRead::Number: p.field.set(s, n); break;
        case NumberRead::Unreadable: break;
        }
        if (p.finish != nullptr) p.field.set(s, p.finish(p.field.get(s)));
    }
}
