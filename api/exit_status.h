// The program's exit statuses, one per class of outcome (README lists them);
// the library's statuses are the same numbers.
#pragma once
#include "api/melkora.h"

enum class ExitStatus : int {
    Ok = MELKORA_OK,                    // rendered (also a valid song of no frames: a 44-byte WAV)
    Usage = MELKORA_USAGE,              // help without a song, a bad option, an output that cannot be created or
                                        // replaced, is the song or the console, a SAMPLE_RATE outside 1..1073741823
    OutputSize = MELKORA_OUTPUT_SIZE,   // the output cannot be sized, the song is too long for a WAV, memory ran out
    NoSoundDevice = MELKORA_OUTPUT_SIZE,   // --play: the sound device cannot be opened (the file is kept)
    OutputMap = MELKORA_OUTPUT_MAP,     // the output cannot be mapped
    SongRefused = MELKORA_SONG_REFUSED, // the song cannot be opened, read or recognised
    OutputLost = MELKORA_OUTPUT_LOST,   // the WAV could not be kept: its file was cut short by another process, or
                                        // it could not be moved into place or written to its stream
    Interrupted = 128,                  // plus the signal's number: stopped by SIGINT, SIGTERM, SIGHUP or another
                                        // signal that would end the program
};

constexpr ExitStatus interrupted_by(int signal_number) {
    return static_cast<ExitStatus>(static_cast<int>(ExitStatus::Interrupted) + signal_number);
}

constexpr int exit_code(ExitStatus status) { return static_cast<int>(status); }
