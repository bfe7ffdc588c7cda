#include "song/render_song.h"

uint32_t render_song(const char*, uint32_t, uint32_t, StereoFrame*, SongOutcome*, std::atomic<uint32_t>*) { return 0; }
void print_load_failure(const SongOutcome&) {}
