// The per-call record of the song's tracks and the bounded reads of track bytes.
#pragma once
#include <cstdint>

constexpr int kMaxTracks = 256;
constexpr int kRayTracks = 10;
constexpr uint32_t kNoCursor = 0xFFFFFFFFu;

enum class SongFormat : uint32_t { Smf = 0, Ray = 1 };

struct TrackTable {
    SongFormat format;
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

// The mapped song file. Loaders cut every track so that
// cursor + remaining <= size; reads through the functions below then never
// leave the file.
struct SongView {
    const uint8_t* data;
    uint32_t size;
};

// Takes one byte of track t; the caller has checked remaining[t] != 0.
inline uint8_t take_track_byte(TrackTable& tracks, const SongView& song, int t) {
    uint8_t b = song.data[tracks.cursor[t]];
    tracks.cursor[t] += 1;
    tracks.remaining[t] -= 1;
    tracks.total_remaining -= 1;
    return b;
}

// Skips up to n bytes of track t (fewer if the track ends first).
inline void skip_track_bytes(TrackTable& tracks, int t, uint32_t n) {
    if (n > tracks.remaining[t]) n = tracks.remaining[t];
    tracks.cursor[t] += n;
    tracks.remaining[t] -= n;
    tracks.total_remaining -= n;
}

// Ends track t at once: its unread bytes leave the song's count.
inline void end_track(TrackTable& tracks, int t) {
    tracks.total_remaining -= tracks.remaining[t];
    tracks.remaining[t] = 0;
    tracks.cursor[t] = kNoCursor;
}
