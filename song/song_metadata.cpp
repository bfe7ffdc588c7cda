#include "song/song_metadata.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "core/byte_cursor.h"
#include "core/utf8.h"
#include "midi/channel_messages.h"

namespace {

// One Shift_JIS (code page 932) character of `size` bytes (1 or 2) as
// UTF-8, or false where those bytes are not one.
class Cp932Decoder {
public:
#ifdef _WIN32
    bool character(const uint8_t* p, size_t size, std::string* out) {
        wchar_t wide[2];
        const int n = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p),
                                          static_cast<int>(size), wide, 2);
        if (n <= 0) return false;
        char utf8[8];
        const int length = WideCharToMultiByte(CP_UTF8, 0, wide, n, utf8, sizeof utf8, nullptr, nullptr);
        if (length <= 0) return false;
        out->append(utf8, static_cast<size_t>(length));
        return true;
    }
#else
    Cp932Decoder() : cd_(iconv_open("UTF-8", "CP932")) {}
    ~Cp932Decoder() {
        if (usable()) iconv_close(cd_);
    }
    Cp932Decoder(const Cp932Decoder&) = delete;
    Cp932Decoder& operator=(const Cp932Decoder&) = delete;

    bool character(const uint8_t* p, size_t size, std::string* out) {
        if (!usable()) return false;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char buffer[16];
        char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
        char* o = buffer;
        size_t in_left = size, o_left = sizeof buffer;
        if (iconv(cd_, &in, &in_left, &o, &o_left) == static_cast<size_t>(-1) || in_left != 0 || o == buffer)
            return false;
        out->append(buffer, static_cast<size_t>(o - buffer));
        return true;
    }

private:
    bool usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t cd_;
#endif
};

constexpr char kReplacement[] = "\xEF\xBF\xBD";   // U+FFFD

// What decoding a text as one encoding gave: the UTF-8, the characters
// beyond ASCII it read (for Shift_JIS: the double-byte ones) and the bytes
// it replaced by U+FFFD.
struct Decoded {
    std::string utf8;
    size_t read = 0;
    size_t replaced = 0;
};

// Shift_JIS: a lead byte 0x81-0x9F or 0xE0-0xFC and its trail byte, or one
// byte (ASCII, half-width katakana 0xA1-0xDF); each byte that starts none is replaced.
Decoded from_cp932(const uint8_t* p, size_t size) {
    Decoded d;
    Cp932Decoder decoder;
    for (size_t i = 0; i < size;) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            d.utf8 += static_cast<char>(c);
            ++i;
            continue;
        }
        const bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
        if (lead && i + 1 < size && decoder.character(p + i, 2, &d.utf8)) {
            ++d.read;
            i += 2;
        } else if (!lead && decoder.character(p + i, 1, &d.utf8)) {
            ++i;
        } else {
            d.utf8 += kReplacement;
            ++d.replaced;
            ++i;
        }
    }
    return d;
}

// UTF-8 with each byte that starts no well-formed sequence replaced.
Decoded from_utf8(const uint8_t* p, size_t size) {
    Decoded d;
    for (size_t i = 0; i < size;) {
        const size_t n = utf8_sequence_length(p + i, size - i);
        if (n == 0) {
            d.utf8 += kReplacement;
            ++d.replaced;
            ++i;
            continue;
        }
        d.read += n > 1;
        d.utf8.append(reinterpret_cast<const char*>(p + i), n);
        i += n;
    }
    return d;
}

std::string from_latin1(const uint8_t* p, size_t size) {
    std::string decoded;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            decoded += static_cast<char>(c);
        } else {
            decoded += static_cast<char>(0xC0 | c >> 6);
            decoded += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return decoded;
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

// A text's encoding as a mark at its start says it: "{@LATIN}" or "{@JP}"
// (karaoke files put one before their texts and first lyric). The mark is
// dropped from the text.
TextEncoding marked_encoding(const uint8_t** body, uint32_t* length) {
    static constexpr std::string_view kLatin = "{@LATIN}", kJapanese = "{@JP}";
    const std::string_view text(reinterpret_cast<const char*>(*body), *length);
    for (const auto& [mark, encoding] : {std::pair{kLatin, TextEncoding::Latin1}, std::pair{kJapanese, TextEncoding::ShiftJis}}) {
        if (text.substr(0, mark.size()) == mark) {
            *body += mark.size();
            *length -= static_cast<uint32_t>(mark.size());
            return encoding;
        }
    }
    return TextEncoding::Guessed;
}

std::string text_utf8(const uint8_t* body, uint32_t length) {
    const TextEncoding marked = marked_encoding(&body, &length);
    return song_text_utf8(body, length, marked);
}

void keep_text(std::vector<std::string>& list, const uint8_t* body, uint32_t length) {
    if (list.size() < kMaxMetadataTexts) list.push_back(text_utf8(body, length));
}

// A lyric's text joined to those before it; a mark in one lyric holds for the later ones.
void keep_lyric(SongMetadata& m, const uint8_t* body, uint32_t length, TextEncoding* lyrics_encoding) {
    ++m.lyric_count;
    if (const TextEncoding marked = marked_encoding(&body, &length); marked != TextEncoding::Guessed)
        *lyrics_encoding = marked;
    if (m.lyrics.size() >= kMaxLyricsBytes) return;
    m.lyrics += song_text_utf8(body, length, *lyrics_encoding);
    if (m.lyrics.size() > kMaxLyricsBytes) {
        // Cut at a character's start.
        size_t cut = kMaxLyricsBytes;
        while (cut > 0 && (static_cast<uint8_t>(m.lyrics[cut]) & 0xC0) == 0x80) --cut;
        m.lyrics.resize(cut);
    }
}

void read_meta(SongMetadata& m, int track, uint8_t type, const uint8_t* body, uint32_t length, bool* named,
               TextEncoding* lyrics_encoding) {
    switch (type) {
    case 0x01: keep_text(m.texts, body, length); break;
    case 0x02:
        if (m.copyright.empty()) m.copyright = text_utf8(body, length);
        break;
    case 0x03:
        // Track 0's name is the sequence's; otherwise the first track name found.
        if (!*named && (track == 0 || m.title.empty())) {
            m.title = text_utf8(body, length);
            *named = track == 0;
        }
        break;
    case 0x05: keep_lyric(m, body, length, lyrics_encoding); break;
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

void read_track(SongMetadata& m, int track, ByteCursor in, bool* named, TextEncoding* lyrics_encoding) {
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
                          named, lyrics_encoding);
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

std::string song_text_utf8(const uint8_t* bytes, size_t size, TextEncoding encoding) {
    if (encoding == TextEncoding::Latin1) return from_latin1(bytes, size);
    if (encoding == TextEncoding::ShiftJis) return from_cp932(bytes, size).utf8;
    if (is_utf8(bytes, size)) return std::string(reinterpret_cast<const char*>(bytes), size);
    const bool japanese = looks_japanese(bytes, size);
    Decoded cp932;
    if (japanese) {
        cp932 = from_cp932(bytes, size);
        if (cp932.replaced == 0) return cp932.utf8;
    }
    // Mostly one encoding with a few bytes that are not: that one, the bytes replaced.
    Decoded utf8 = from_utf8(bytes, size);
    if (utf8.read > utf8.replaced) return utf8.utf8;
    if (japanese && cp932.read > cp932.replaced) return cp932.utf8;
    return from_latin1(bytes, size);
}

SongMetadata read_song_metadata(const uint8_t* bytes, size_t size) {
    SongMetadata m;
    const uint32_t readable = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    ByteCursor file = ByteCursor::over(bytes, readable);
    static const uint8_t kMThd[4] = {'M', 'T', 'h', 'd'};
    static const uint8_t kMTrk[4] = {'M', 'T', 'r', 'k'};
    if (!file.equals(0, kMThd)) {
        if (is_ray_signature(file)) {
            m.ray = true;
            m.ray_header = ray_header_facts(file);
        }
        return m;
    }
    file.skip(8 + static_cast<uint64_t>(file.peek_u32be(4)));
    bool named = false;
    TextEncoding lyrics_encoding = TextEncoding::Guessed;
    for (int track = 0; file.has(8);) {
        const bool is_track = file.equals(0, kMTrk);
        const uint32_t length = file.peek_u32be(4);
        file.skip(8);
        if (is_track) read_track(m, track++, file.window(0, length), &named, &lyrics_encoding);
        file.skip(length);
    }
    return m;
}
