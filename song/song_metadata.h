// The song's own texts and markings, read from a Standard MIDI File's meta
// events without playing it, or what a RAY file's header says: what --info
// shows and the library's melkora_song_info carries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/ray.h"

struct SongMetadata {
    std::string title;                  // the sequence name (track 0's name), else the first track name
    std::string copyright;              // the first copyright notice
    std::vector<std::string> texts;     // text events, in file order (at most kMaxMetadataTexts)
    std::vector<std::string> markers;   // marker events, likewise
    uint32_t lyric_count = 0;           // lyric events
    std::string lyrics;                 // their texts joined in file order (at most kMaxLyricsBytes)
    uint32_t tempo = 0;                 // the first tempo in microseconds per quarter note; 0: none (120 BPM)
    uint8_t time_numerator = 0;         // the first time signature; 0: none (4/4)
    uint16_t time_denominator = 0;      // as a note value: 4 for quarter notes
    bool has_key = false;               // a key signature was found
    int8_t key_sharps = 0;              // its sharps (negative: flats)
    bool key_minor = false;
    bool ray = false;                   // a RAY file: its header's facts are in ray_header
    RayHeaderFacts ray_header;
};

// The most text and marker events kept of each kind; more are counted out.
constexpr size_t kMaxMetadataTexts = 256;
// The most bytes of one text kept.
constexpr size_t kMaxMetadataTextBytes = 1024;
// The most bytes of the lyrics kept (UTF-8).
constexpr size_t kMaxLyricsBytes = 65536;

// How a song's text is encoded: as a mark in the text says, or guessed from its bytes.
enum class TextEncoding { Guessed, Latin1, ShiftJis };

// Reads the meta events of every track chunk of the SMF in `bytes`; a file
// that is not an SMF, or is cut short, gives what could be read (nothing for
// a RAY file). The texts are UTF-8, decoded by song_text_utf8; a text that
// starts with the mark "{@LATIN}" or "{@JP}" is Latin-1 or Shift_JIS (a
// lyric's mark holds for the lyrics after it too), the mark left out.
SongMetadata read_song_metadata(const uint8_t* bytes, size_t size);

// A song's text bytes as UTF-8. Guessed: bytes that are UTF-8 stay; else
// Shift_JIS where the bytes read as Japanese and are valid Shift_JIS; else
// mostly UTF-8 or mostly Shift_JIS (more characters read than bytes that
// are not) with the stray bytes replaced by U+FFFD; else Latin-1.
std::string song_text_utf8(const uint8_t* bytes, size_t size, TextEncoding encoding = TextEncoding::Guessed);
