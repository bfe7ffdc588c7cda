// The program's exit statuses, one per class of outcome (README lists them),
// and the one table that maps the library's statuses to them.
#pragma once
#include "api/melkora.h"

enum class ExitStatus : int {
    Ok = 0,              // rendered (also a valid song of no frames: a 44-byte WAV)
    Usage = 1,           // help without a song, a bad option, an output that cannot be created or
                         // replaced, is the song or the console, a SAMPLE_RATE outside 1..1073741823
    OutputSize = 2,      // the output cannot be sized, the song is too long for a WAV, memory ran out
    NoSoundDevice = 2,   // --play: the sound device cannot be opened (the file is kept)
    OutputMap = 3,       // the output cannot be mapped
    SongRefused = 4,     // the song cannot be opened, read or recognised
    OutputLost = 5,      // the WAV could not be kept: its file was cut short by another process, or
                         // it could not be moved into place or written to its stream
    Interrupted = 128,   // plus the signal's number: stopped by SIGINT, SIGTERM, SIGHUP or another
                         // signal that would end the program
};

constexpr ExitStatus interrupted_by(int signal_number) {
    return static_cast<ExitStatus>(static_cast<int>(ExitStatus::Interrupted) + signal_number);
}

constexpr int exit_code(ExitStatus status) { return static_cast<int>(status); }

// The exit status of a library status. A cancel is the signal that asked for
// it (interrupted_by), which only the caller knows: it maps to Interrupted here.
constexpr ExitStatus exit_status_of(int library_status) {
    switch (library_status) {
    case MELKORA_OK: return ExitStatus::Ok;
    case MELKORA_ERROR_NO_MEMORY:
    case MELKORA_ERROR_TOO_LONG: return ExitStatus::OutputSize;
    case MELKORA_ERROR_OUTPUT_MAP: return ExitStatus::OutputMap;
    case MELKORA_ERROR_SONG_REFUSED: return ExitStatus::SongRefused;
    case MELKORA_ERROR_OUTPUT_LOST: return ExitStatus::OutputLost;
    case MELKORA_ERROR_CANCELLED: return ExitStatus::Interrupted;
    default: return ExitStatus::Usage;   // an argument, a setting, an output that cannot be created
    }
}
