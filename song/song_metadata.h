// The song's own texts and markings, read from a Standard MIDI File's meta
// events without playing it: what --info shows and the library's
// melkora_song_info carries. A RAY file's header holds none of them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SongMetadata {
    std::string title;                  // the sequence name (track 0's name), else the first track name
    std::string copyright;              // the first copyright notice
    std::vector<std::string> texts;     // text events, in file order (at most kMaxMetadataTexts)
    std::vector<std::string> markers;   // marker events, likewise
    uint32_t lyric_count = 0;           // lyric events
    uint32_t tempo = 0;                 // the first tempo in microseconds per quarter note; 0: none (120 BPM)
    uint8_t time_numerator = 0;         // the first time signature; 0: none (4/4)
    uint16_t time_denominator = 0;      // as a note value: 4 for quarter notes
    bool has_key = false;               // a key signature was found
    int8_t key_sharps = 0;              // its sharps (negative: flats)
    bool key_minor = false;
};

// The most text and marker events kept of each kind; more are counted out.
constexpr size_t kMaxMetadataTexts = 256;
// The most bytes of one text kept.
constexpr size_t kMaxMetadataTextBytes = 1024;

// Reads the meta events of every track chunk of the SMF in `bytes`; a file
// that is not an SMF, or is cut short, gives what could be read (nothing for
// a RAY file). The texts are UTF-8: bytes that are UTF-8 already stay, else
// Shift_JIS is decoded where the bytes are valid Shift_JIS, else Latin-1.
SongMetadata read_song_metadata(const uint8_t* bytes, size_t size);

// A song's text bytes as UTF-8, decoded as read_song_metadata decodes them.
std::string song_text_utf8(const uint8_t* bytes, size_t size);
