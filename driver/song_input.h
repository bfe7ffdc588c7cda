// Songs that are not regular files (standard input "-", a pipe, a FIFO, a
// device) are read to their end once, before the passes, by the render and
// by --info alike (song_is_stream in driver/run.h tells them).
#pragma once
#include <cstdint>
#include <vector>

#include "core/stop_flag.h"

// Reads the streamed song into *bytes, waiting for its writer without
// blocking a stop request. Returns 0, -1 when it cannot be opened (the
// passes then report it), EINTR after a stop, or the error code of a read
// that failed part way (or EFBIG past the most a streamed song may hold).
int read_song_stream(const char* song, const StopFlag* stop, std::vector<uint8_t>* bytes);
