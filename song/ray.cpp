#include "song/ray.h"

bool ray_load(SongContext&) { return true; }
void ray_command(SongContext& ctx, int t) { end_track(ctx.tracks, t); }
void apply_ray_voice(SongContext&, uint8_t, uint8_t, uint8_t) {}
