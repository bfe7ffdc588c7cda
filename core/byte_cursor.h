// The one bounds-checked reader of the song's bytes. A cursor is a position
// inside a run of bytes and the end of that run: a track's unread bytes, an
// event, an area of a RAY file, an SSG envelope record, or the whole file.
// Nothing is read at or past the end: there a byte reads as 0, and taking or
// skipping moves no further. A window of a cursor never reaches past the
// cursor's own end, so a cursor cut from a track is bounded by both the
// track's end and the file's end.
//
// Plain data, cheap to copy: a copy reads ahead without moving the original.
// A zero-filled cursor is empty.
#pragma once
#include <cstdint>
#include <cstring>

class ByteCursor {
public:
    ByteCursor() = default;
    // The `size` bytes from `data`, read from the first.
    static ByteCursor over(const uint8_t* data, uint32_t size) { return ByteCursor(data, 0, size); }

    // Offset of the next byte from the start of the buffer the cursor reads.
    uint32_t position() const { return pos_; }
    // Offset one past the last readable byte.
    uint32_t end() const { return end_; }
    uint32_t left() const { return end_ - pos_; }
    bool at_end() const { return pos_ == end_; }
    bool has(uint32_t n) const { return n <= left(); }

    // Byte i ahead of the position, 0 at or past the end.
    uint8_t peek(uint32_t i = 0) const { return i < left() ? base_[pos_ + i] : 0; }
    uint16_t peek_u16le(uint32_t i) const { return static_cast<uint16_t>(peek(i) | peek(i + 1) << 8); }
    uint16_t peek_u16be(uint32_t i) const { return static_cast<uint16_t>(peek(i) << 8 | peek(i + 1)); }
    uint32_t peek_u32be(uint32_t i) const {
        return static_cast<uint32_t>(peek(i)) << 24 | static_cast<uint32_t>(peek(i + 1)) << 16 |
               static_cast<uint32_t>(peek(i + 2)) << 8 | peek(i + 3);
    }
    // True when all n bytes from i ahead are readable and equal `expected`.
    bool equals(uint32_t i, const void* expected, uint32_t n) const {
        return i <= left() && n <= left() - i && std::memcmp(base_ + pos_ + i, expected, n) == 0;
    }
    template <uint32_t N>
    bool equals(uint32_t i, const uint8_t (&expected)[N]) const {
        return equals(i, expected, N);
    }
    // The next n bytes in place, or null when fewer are left.
    const uint8_t* contiguous(uint32_t n) const { return has(n) ? base_ + pos_ : nullptr; }

    // The next byte, or 0 at the end (where nothing moves).
    uint8_t take() {
        if (at_end()) return 0;
        return base_[pos_++];
    }
    // Skips up to n bytes, fewer when the end comes first; returns the bytes skipped.
    uint32_t skip(uint64_t n) {
        const uint32_t k = n < left() ? static_cast<uint32_t>(n) : left();
        pos_ += k;
        return k;
    }

    // The bytes from `offset` ahead of the position, at most `length` of them,
    // cut at this cursor's end (empty when `offset` lies beyond it).
    ByteCursor window(uint64_t offset, uint64_t length) const {
        const uint32_t start = offset < left() ? pos_ + static_cast<uint32_t>(offset) : end_;
        const uint32_t room = end_ - start;
        return ByteCursor(base_, start, start + (length < room ? static_cast<uint32_t>(length) : room));
    }

private:
    ByteCursor(const uint8_t* base, uint32_t pos, uint32_t end) : base_(base), pos_(pos), end_(end) {}

    const uint8_t* base_;   // first byte of the buffer
    uint32_t pos_;          // offset of the next byte
    uint32_t end_;          // offset one past the last readable byte
};
