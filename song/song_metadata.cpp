#include "song/song_metadata.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <algorithm>
#include <cerrno>

#include "core/byte_cursor.h"
#include "core/utf8.h"
#include "midi/channel_messages.h"

namespace {

// The bytes decoded from Shift_JIS (code page 932), or false where they are not valid Shift_JIS.
bool from_cp932(const uint8_t* p, size_t size, std::string* out) {
#ifdef _WIN32
    if (size == 0 || size > 0x7FFFFFFF) return size == 0 ? (out->clear(), true) : false;
    const char* in = reinterpret_cast<const char*>(p);
    const int n = static_cast<int>(size);
    const int wide_length = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, in, n, nullptr, 0);
    if (wide_length <= 0) return false;
    std::wstring wide(static_cast<size_t>(wide_length), L'\0');
    MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, in, n, wide.data(), wide_length);
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return false;
    out->assign(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, out->data(), length, nullptr, nullptr);
    return true;
#else
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string made;
    char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
    size_t in_left = size;
    bool valid = true;
    while (in_left > 0 && valid) {
        char buffer[256];
        char* o = buffer;
        size_t o_left = sizeof buffer;
        const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        made.append(buffer, static_cast<size_t>(o - buffer));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) valid = false;
    }
    iconv_close(cd);
    if (valid) *out = std::move(made);
    return valid;
#endif
}

// Reads a variable-length quantity (at most four bytes, as the format allows).
uint32_t read_length(ByteCursor& in) {
    uint32_t value = 0;
    for (int i = 0; i < 4 && !in.at_end(); ++i) {
        const uint8_t b = in.take();
        value = value << 7 | (b & 0x7Fu);
        if ((b & 0x80) == 0) break;
    }
    return value;
}

void keep_text(std::vector<std::string>& list, const uint8_t* body, uint32_t length) {
    if (list.size() < kMaxMetadataTexts) list.push_back(song_text_utf8(body, length));
}

void read_meta(SongMetadata& m, int track, uint8_t type, const uint8_t* body, uint32_t length, bool* named) {
    switch (type) {
    case 0x01: keep_text(m.texts, body, length); break;
    case 0x02:
        if (m.copyright.empty()) m.copyright = song_text_utf8(body, length);
        break;
    case 0x03:
        // Track 0's name is the sequence's; otherwise the first track name found.
        if (!*named && (track == 0 || m.title.empty())) {
            m.title = song_text_utf8(body, length);
            *named = track == 0;
        }
        break;
    case 0x05: ++m.lyric_count; break;
    case 0x06: keep_text(m.markers, body, length); break;
    case 0x51:
        if (m.tempo == 0 && length >= 3) m.tempo = static_cast<uint32_t>(body[0]) << 16 | body[1] << 8 | body[2];
        break;
    case 0x58:
        if (m.time_numerator == 0 && length >= 2 && body[0] != 0 && body[1] <= 8) {
            m.time_numerator = body[0];
            m.time_denominator = static_cast<uint16_t>(1u << body[1]);
        }
        break;
    case 0x59:
        if (!m.has_key && length >= 2) {
            m.has_key = true;
            m.key_sharps = static_cast<int8_t>(body[0]);
            m.key_minor = body[1] != 0;
        }
        break;
    default: break;
    }
}

void read_track(SongMetadata& m, int track, ByteCursor in, bool* named) {
    uint8_t running = 0;
    while (!in.at_end()) {
        read_length(in);   // the delta time
        uint8_t status = in.peek();
        if (status < 0x80) {
            if (running == 0) return;   // a data byte before any status: nothing more can be told
            status = running;
        } else {
            in.skip(1);
            if (status < 0xF0) running = status;
        }
        if (status < 0xF0) {
            in.skip(channel_message_length(status));
        } else if (status == 0xFF) {
            const uint8_t type = in.take();
            const uint32_t length = read_length(in);
            const ByteCursor body = in.window(0, length);
            if (const uint8_t* data = body.contiguous(body.left()); data != nullptr)
                read_meta(m, track, type, data, std::min<uint32_t>(body.left(), static_cast<uint32_t>(kMaxMetadataTextBytes)),
                          named);
            in.skip(length);
        } else if (status == 0xF0 || status == 0xF7) {
            in.skip(read_length(in));
        }
    }
}

// True when the bytes read as Japanese rather than as Latin-1: a double-byte
// Shift_JIS character, or two half-width katakana in a row (a lone byte of
// 0xA1-0xDF between ASCII is more likely a Latin-1 sign such as the (c) 0xA9).
bool looks_japanese(const uint8_t* p, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = p[i];
        if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) return true;
        const auto kana = [](uint8_t b) { return b >= 0xA1 && b <= 0xDF; };
        if (kana(c) && i + 1 < size && kana(p[i + 1])) return true;
    }
    return false;
}

}  // namespace

std::string song_text_utf8(const uint8_t* bytes, size_t size) {
    if (is_utf8(bytes, size)) return std::string(reinterpret_cast<const char*>(bytes), size);
    std::string decoded;
    if (looks_japanese(bytes, size) && from_cp932(bytes, size, &decoded)) return decoded;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = bytes[i];
        if (c < 0x80) {
            decoded += static_cast<char>(c);
        } else {
            decoded += static_cast<char>(0xC0 | c >> 6);
            decoded += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return decoded;
}

SongMetadata read_song_metadata(const uint8_t* bytes, size_t size) {
    SongMetadata m;
    const uint32_t readable = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    ByteCursor file = ByteCursor::over(bytes, readable);
    static const uint8_t kMThd[4] = {'M', 'T', 'h', 'd'};
    static const uint8_t kMTrk[4] = {'M', 'T', 'r', 'k'};
    if (!file.equals(0, kMThd)) return m;
    file.skip(8 + static_cast<uint64_t>(file.peek_u32be(4)));
    bool named = false;
    for (int track = 0; file.has(8);) {
        const bool is_track = file.equals(0, kMTrk);
        const uint32_t length = file.peek_u32be(4);
        file.skip(8);
        if (is_track) read_track(m, track++, file.window(0, length), &named);
        file.skip(length);
    }
    return m;
}
