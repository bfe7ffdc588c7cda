#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "api/exit_status.h"
#include "core/console.h"
#include "core/space_gate.h"
#include "driver/options.h"

// The whole program: options, the two passes, the output file, the preview
// and the summary. Returns the exit status.
int run_melkora(int argc, char** argv);

// Where one song's run writes and what it may use.
struct RunPlace {
    Console* console;
    FILE* diagnostics;   // standard error, or a batch song's own buffer
    bool batch;          // a song of --batch: no preview, no position line, signals installed by the batch
    uint32_t threads;    // the renderer's threads when -j is not given (0: the library's default)
    SpaceGate* space = nullptr;   // a batch's songs: a full disk waits for another song to end
};

// True when the song is read to its end once rather than opened by the
// passes: standard input ("-"), a pipe, a FIFO, a device (/dev/stdin, a
// process substitution). Such a song has no folder of its own, so nothing is
// written beside it: its output must be named.
bool song_is_stream(const char* song);

// One song from its path to `output_name`, with the settings of `options`
// (its positional numbers, then its named settings).
ExitStatus run_song(const Options& options, const RunPlace& place, const char* song, const std::string& output_name);
