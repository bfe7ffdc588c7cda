// The RAY song format: header, track set-up and the command interpreter.
#pragma once
#include <cstdint>

#include "core/byte_cursor.h"
#include "song/song_context.h"

// True when the song's first three bytes are a RAY signature: "RAy", "Rin", "RiN" or "rin".
bool is_ray_signature(const ByteCursor& song);

// What a RAY file's header and track headers say, read as ray_load reads
// them (a table or header past the file's end reads as zeros).
struct RayHeaderFacts {
    char signature[4] = {};          // as in the file, NUL-terminated
    uint32_t tracks = 0;             // the declared count ("rin" with 3 or fewer: 7)
    uint32_t fm_tracks = 0;          // of the first kRayTracks: FM tracks
    uint32_t ssg_tracks = 0;         // and SSG tracks
    uint32_t voice_records = 0;      // FM voice records in the voice area
    uint32_t envelope_bytes = 0;     // the SSG envelope area's declared size
};
RayHeaderFacts ray_header_facts(const ByteCursor& song);

// Reads the RAY header into the track table and sets up one channel per
// track. Returns false when the file declares more tracks than a RAY song
// can have (the caller refuses it).
bool ray_load(SongContext& ctx);

// Executes one command of track t.
void ray_command(SongContext& ctx, int t);

// Loads every voice record with this voice number into the FM slot.
void apply_ray_voice(SongContext& ctx, uint8_t voice_number, uint8_t slot, uint8_t track_volume);
