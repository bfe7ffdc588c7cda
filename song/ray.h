// The RAY song format: header, track set-up and the command interpreter.
#pragma once
#include <cstdint>

#include "song/song_context.h"

// Reads the RAY header into the track table and sets up one channel per
// track. Returns false when the file declares more tracks than a RAY song
// can have (the caller refuses it).
bool ray_load(SongContext& ctx);

// Executes one command of track t.
void ray_command(SongContext& ctx, int t);

// Loads every voice record with this voice number into the FM slot.
void apply_ray_voice(SongContext& ctx, uint8_t voice_number, uint8_t slot, uint8_t track_volume);
