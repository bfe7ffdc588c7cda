// The per-call record of the song's tracks and the reader of track bytes.
#pragma once
#include <cstdint>

#include "core/byte_cursor.h"

constexpr int kMaxTracks = 256;
constexpr int kRayTracks = 10;
constexpr uint32_t kNoCursor = 0xFFFFFFFFu;

enum class SongFormat : uint32_t { Smf = 0, Ray = 1 };

struct TrackTable {
    SongFormat format;
    uint16_t smf_format;          // the SMF header's format word (0 or 1)
    uint16_t track_count;
    uint32_t total_remaining;   // bytes of all tracks not yet consumed
    uint16_t division;          // SMF ticks per quarter note
    uint32_t tempo;             // SMF microseconds per quarter note
    uint32_t cursor[kMaxTracks];          // offset of the next unread byte in the song, or kNoCursor
    uint32_t remaining[kMaxTracks];       // bytes of the track not yet consumed
    uint32_t pending_delta[kMaxTracks];   // time until the track's next event
    uint8_t running_status[kMaxTracks];
    uint32_t ray_delta_sum[kRayTracks];
};

// Reads track t of the song: a cursor over the track's unread bytes, from
// cursor[t] over remaining[t] bytes and never past the file's end. Every
// byte it takes or skips is written back at once: cursor[t] moves on, and
// remaining[t] and total_remaining shrink by one. A reader is made for a
// stretch of reading (an event, a command, a delta time) and then dropped;
// the next one starts where it stopped.
class TrackReader {
public:
    // `song` is the whole file.
    TrackReader(TrackTable& tracks, const ByteCursor& song, int t)
        : tracks_(tracks), t_(t),
          bytes_(song.window(tracks.cursor[t] == kNoCursor ? song.left() : tracks.cursor[t], tracks.remaining[t])) {
        // The loaders cut every track at the file's end, so this never
        // triggers; if one did not, the bytes beyond would leave the count
        // here rather than keep the song from ending.
        if (bytes_.left() != tracks.remaining[t]) account();
    }

    bool at_end() const { return bytes_.at_end(); }
    // Byte i ahead, 0 past the track's end; nothing is consumed.
    uint8_t peek(uint32_t i = 0) const { return bytes_.peek(i); }
    // The unread bytes, for reading ahead without consuming.
    const ByteCursor& bytes() const { return bytes_; }

    // The next byte, or 0 once the track is used up.
    uint8_t take() {
        if (bytes_.at_end()) return 0;
        const uint8_t b = bytes_.take();
        account();
        return b;
    }
    // Skips up to n bytes, fewer if the track ends first.
    void skip(uint64_t n) {
        if (bytes_.skip(n) != 0) account();
    }
    // Ends the track at once: its unread bytes leave the song's count.
    void end_track() {
        bytes_ = bytes_.window(bytes_.left(), 0);
        account();
        tracks_.cursor[t_] = kNoCursor;
    }

private:
    void account() {
        const uint32_t consumed = tracks_.remaining[t_] - bytes_.left();
        tracks_.cursor[t_] = bytes_.position();
        tracks_.remaining[t_] -= consumed;
        tracks_.total_remaining -= consumed;
    }

    TrackTable& tracks_;
    int t_;
    ByteCursor bytes_;
};
