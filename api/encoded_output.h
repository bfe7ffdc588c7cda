// What an output name asks for: a WAV, or an encoded stream by its
// extension. FLAC is encoded with libFLAC (api/flac_output); Ogg Vorbis,
// Opus and MP3 with libsndfile. The samples are rendered in memory
// (map_memory_samples) and the encoded stream is written to the file from
// its start at the end, as FLAC's is.
#pragma once
#include <cstdint>
#include <string>

#include "api/output_file.h"

enum class OutputFormat { Wav, Flac, Ogg, Opus, Mp3, Unknown };

// By the last name's extension (any case); no extension is a WAV.
OutputFormat output_format_of(const std::string& name);

// The extensions melkora writes, for a refusal: ".wav, .flac, .ogg, .opus, .mp3".
const char* writable_extensions();

// Why `format` cannot carry `rate` frames per second, or "" when it can.
std::string format_refuses_rate(OutputFormat format, uint32_t rate);

// What a lossy encoder is asked for; neither set keeps libsndfile's defaults.
struct EncodeChoice {
    int quality = -1;            // 0-10, higher is better (a variable bit rate); -1: not set
    uint32_t bitrate_kbps = 0;   // a target bit rate (constant for MP3); 0: not set
};

// Why `format` at `rate` cannot take `choice`, or "" when it can: only Ogg,
// Opus and MP3 take a quality or a bit rate, never both, each within the
// range the encoder has at that rate.
std::string format_refuses_choice(OutputFormat format, uint32_t rate, const EncodeChoice& choice);

// Encodes the first `frames` frames of `file`'s sample area into the file
// itself, as `format` (not Wav), and reads it back. Every write is
// checked; a write that fails or falls short fails the stream. The
// libsndfile encoders run in a child process, which a failed allocation
// inside them cannot take this process down with. A set `*stop` ends the
// encoding. Returns "", or why it failed (after a stop: "interrupted").
std::string write_encoded(OutputFile& file, uint32_t frames, uint32_t rate, OutputFormat format,
                          const EncodeChoice& choice = {}, const StopFlag* stop = nullptr);
