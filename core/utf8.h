// Well-formed UTF-8: the shortest form of each code point, no surrogates,
// nothing above U+10FFFF.
#pragma once
#include <cstddef>
#include <cstdint>

// The length of the well-formed sequence at p, of which `left` bytes are
// readable, or 0 when none starts there.
constexpr size_t utf8_sequence_length(const uint8_t* p, size_t left) {
    if (left == 0) return 0;
    const uint8_t c = p[0];
    if (c < 0x80) return 1;
    size_t n = 0;
    uint32_t code = 0, least = 0;
    if ((c & 0xE0) == 0xC0) n = 2, code = c & 0x1Fu, least = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, code = c & 0x0Fu, least = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, code = c & 0x07u, least = 0x10000;
    else return 0;
    if (n > left) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (p[i] & 0x3Fu);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

constexpr bool is_utf8(const uint8_t* p, size_t size) {
    for (size_t i = 0; i < size;) {
        const size_t n = utf8_sequence_length(p + i, size - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}
