// The program's exit statuses, one per class of outcome (README lists them).
#pragma once

enum class ExitStatus : int {
    Ok = 0,            // rendered (also a valid song of no frames: a 44-byte WAV)
    Usage = 1,         // help without a song, a bad option, an output that cannot be created, is the song or the
                       // console, a SAMPLE_RATE outside 1..1073741823
    OutputSize = 2,    // the output cannot be sized, the song is too long for a WAV, the sound device cannot be opened
    OutputMap = 3,     // the output cannot be mapped
    SongRefused = 4,   // the song cannot be opened, mapped or recognised
    OutputLost = 5,    // the WAV could not be kept: its file was cut short by another process, or it could not be
                       // moved into place or written to its stream
    Interrupted = 128, // plus the signal's number: stopped by SIGINT, SIGTERM or SIGHUP
};

constexpr ExitStatus interrupted_by(int signal_number) {
    return static_cast<ExitStatus>(static_cast<int>(ExitStatus::Interrupted) + signal_number);
}

constexpr int exit_code(ExitStatus status) { return static_cast<int>(status); }
