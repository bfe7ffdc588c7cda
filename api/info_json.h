// Private to the library's clients in this repository (the command line's
// --info and the web module): a song's facts as JSON, and the two facts the
// text form shares with it.
#pragma once
#include <cstdint>
#include <string>

#include "api/melkora.h"

// The object --info --json prints for the song at `path`: its format, frames,
// peak voices of both passes, synthesizer, module mode and markings.
std::string song_info_json(const char* path, const melkora_song_info& info);
// The object --info --json prints for a song it cannot tell about.
std::string song_error_json(const char* path, const char* why);
// "D major", "B minor": the key of a key signature of -7 to 7 sharps.
std::string key_name(const melkora_song_info& info);
// The frames the render writes: the rendering pass's, else the counted ones.
uint64_t render_frames(const melkora_song_info& info);
