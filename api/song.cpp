// melkora_song: a whole render into memory, and writing it out as the
// command line writes its output.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/encoded_output.h"
#include "api/flac_output.h"
#include "api/melkora.h"
#include "api/output_file.h"
#include "api/records.h"

namespace {

// Counts, renders into a block of its own and keeps what the render said.
int render_whole(int opened, melkora_render* render, melkora_song** out) {
    // The song is handed out even when the render fails, so that its status and error can be read;
    // the caller frees it in either case. `render` is owned here, and every way out leaves it
    // freed or was given none.
    melkora_song* song = new (std::nothrow) melkora_song;
    *out = song;
    if (song == nullptr) {
        melkora_render_free(render);
        return MELKORA_ERROR_NO_MEMORY;
    }
    int status = opened;
    // Without a render there is no text to take over, so the song carries the status alone.
    if (render == nullptr) {
        song->status = status;
        return status;
    }
    song->rate = melkora_render_rate(render);
    // Kept in the song because the render is freed below, while write_song needs the encoder's
    // choices later.
    song->encode = render->settings.encode;
    // A failed opening can still have left a render; it skips the rendering and gives up its texts
    // below.
    if (status == MELKORA_OK) {
        const uint64_t frames = melkora_render_frames(render);
        // At least one frame's room, so that a song of no frames has a block too.
        song->samples = static_cast<int16_t*>(std::malloc(frames != 0 ? frames * 4 : 4));
        if (song->samples == nullptr) {
            status = MELKORA_ERROR_NO_MEMORY;
            // Put into the render's error rather than the song's, so that the one copy below
            // serves this failure and those of the render alike.
            render->error = render->name + ": " + std::strerror(ENOMEM);
        } else {
            status = melkora_render_run(render, song->samples, &song->frames);
        }
    }
    try {
        // Both texts are copied before melkora_render_free ends the render they come from.
        song->console = melkora_render_console(render);
        song->error = melkora_render_error(render);
    } catch (const std::bad_alloc&) {
        // The texts are lost; the status stands.
    }
    song->status = status;
    melkora_render_free(render);
    return status;
}

// Sets only the song's error text. The song's status stays that of the render, so a failed write
// shows in the returned status, which is passed on even when there is no memory for the text.
int refuse(melkora_song& song, int status, const std::string& subject, const std::string& reason) {
    try {
        song.error = subject + ": " + reason;
    } catch (const std::bad_alloc&) {
    }
    return status;
}

}  // namespace

// The block comes from malloc, so it goes back through free, which takes a nullptr when there was
// none.
melkora_song::~melkora_song() { std::free(samples); }

int melkora_render_file(const char* path, const melkora_settings* settings, melkora_song** song) {
    // Tested before anything is opened: without a place for the song, its result could not be
    // handed over or freed.
    if (song == nullptr) return MELKORA_ERROR_ARGUMENT;
    melkora_render* render = nullptr;
    const int opened = melkora_render_open_file(path, settings, &render);
    return render_whole(opened, render, song);
}

int melkora_render_memory(const void* data, size_t size, const melkora_settings* settings, melkora_song** song) {
    if (song == nullptr) return MELKORA_ERROR_ARGUMENT;
    melkora_render* render = nullptr;
    const int opened = melkora_render_open_memory(data, size, settings, &render);
    return render_whole(opened, render, song);
}

uint64_t melkora_song_frames(const melkora_song* song) { return song != nullptr ? song->frames : 0; }
uint32_t melkora_song_rate(const melkora_song* song) { return song != nullptr ? song->rate : 0; }
// Points into the song's own block, so it is good until melkora_song_free.
const int16_t* melkora_song_samples(const melkora_song* song) { return song != nullptr ? song->samples : nullptr; }
const char* melkora_song_console(const melkora_song* song) { return song != nullptr ? song->console.c_str() : ""; }
const char* melkora_song_error(const melkora_song* song) { return song != nullptr ? song->error.c_str() : ""; }
int melkora_song_status(const melkora_song* song) { return song != nullptr ? song->status : MELKORA_ERROR_ARGUMENT; }
void melkora_song_free(melkora_song* song) { delete song; }

namespace {

// Everything that can be judged from the song and the path is checked before the output is opened,
// so those refusals have nothing to discard. `file` is the caller's, which lets melkora_song_write
// discard it when an exception leaves this function.
int write_song(melkora_song* song, const char* path, OutputFile& file) {
    if (song->samples == nullptr || song->rate == 0) return refuse(*song, MELKORA_ERROR_ARGUMENT, path, "the song has no samples");
    const OutputFormat format = output_format_of(path);
    if (format == OutputFormat::Unknown)
        return refuse(*song, MELKORA_ERROR_OUTPUT, path, std::string("cannot write this kind of file; melkora writes ") + writable_extensions());
    // A WAV's byte rate is 4 * rate in 32 bits.
    if (format == OutputFormat::Wav && song->rate > static_cast<uint32_t>(kMaxSampleRate))
        return refuse(*song, MELKORA_ERROR_OUTPUT, path,
                      "a WAV cannot hold a sample rate of " + std::to_string(song->rate) + " Hz (at most " +
                          std::to_string(kMaxSampleRate) + ")");
    // An empty text means no objection. The rate is judged before the encoder's choices, so a rate
    // the format cannot take is an output error and not a bad setting.
    if (const std::string why = format_refuses_rate(format, song->rate); !why.empty())
        return refuse(*song, MELKORA_ERROR_OUTPUT, path, why);
    if (const std::string why = format_refuses_choice(format, song->rate, song->encode); !why.empty())
        return refuse(*song, MELKORA_ERROR_BAD_SETTING, path, why);
    // Every output is made from a WAV's sample area, whose size is 32-bit.
    if (song->frames > kMaxOutputFrames)
        return refuse(*song, MELKORA_ERROR_TOO_LONG, path,
                      "too long: " + std::to_string(song->frames) + " frames do not fit a WAV file");
    // The length check above must come first: this cast would silently cut a count beyond 32 bits.
    const uint32_t frames = static_cast<uint32_t>(song->frames);
    const bool encoded = format != OutputFormat::Wav;
    if (const int error = open_output_file(file, path); error != 0)
        return refuse(*song, MELKORA_ERROR_OUTPUT, path,
                      file.why != nullptr   ? file.why
                      : error == ENODEV     ? "neither a regular file, a FIFO nor a character device"
                                            : std::strerror(error));
    // Only map_output_file is given `stage`. With the start value of 2, a failure of
    // map_memory_samples is reported as MELKORA_ERROR_OUTPUT, not as a mapping error.
    int stage = 2;
    if (const int error = encoded ? map_memory_samples(file, frames) : map_output_file(file, frames, &stage); error != 0) {
        discard_output_file(file);
        return refuse(*song, stage == 2 ? MELKORA_ERROR_OUTPUT : MELKORA_ERROR_OUTPUT_MAP, path, std::strerror(error));
    }
    write_wav_header(file, song->rate);
    // The mapping step above made room for exactly this count, at 4 bytes a frame: 1000 frames are
    // 4000 bytes.
    std::memcpy(file.samples(), song->samples, static_cast<size_t>(frames) * 4);
    int error = 0;
    if (encoded) {
        // The encoder reads the samples just copied into memory, so encoded formats skip
        // finish_wav_header, which only a WAV needs.
        if (const std::string why = write_encoded(file, frames, song->rate, format, song->encode); !why.empty()) {
            discard_output_file(file);
            return refuse(*song, MELKORA_ERROR_OUTPUT, path, "cannot encode the output: " + why);
        }
        error = keep_written_output_file(file, nullptr);
    } else {
        finish_wav_header(file, frames);
        error = keep_output_file(file, frames, nullptr);
    }
    // Both ways of keeping the file meet here. A failure at this last step has a status of its
    // own, so a caller can tell it from a refusal before the output was made.
    if (error != 0) return refuse(*song, MELKORA_ERROR_OUTPUT_LOST, path, std::strerror(error));
    // Removes the text of an earlier failed write, which would otherwise outlive this success.
    song->error.clear();
    return MELKORA_OK;
}

}  // namespace

int melkora_song_write(melkora_song* song, const char* path) {
    if (song == nullptr || path == nullptr) return MELKORA_ERROR_ARGUMENT;
    // Declared outside the try block so that the handler can still reach and discard it.
    OutputFile file;
    try {
        return write_song(song, path, file);
    } catch (const std::exception&) {
        // Memory ran out before the output was in place: only the temporary file goes.
        discard_output_file(file);
        // The strings for refuse are built before its own try block begins, so with memory short
        // they can throw here; the status is then returned without a text.
        try {
            return refuse(*song, MELKORA_ERROR_NO_MEMORY, path, std::strerror(ENOMEM));
        } catch (const std::exception&) {
            return MELKORA_ERROR_NO_MEMORY;
        }
    }
}
