// melkora_stream: a song read in blocks of the caller's size, with seeking.
// This first form renders the whole song into memory when it is first read
// and serves the reads and seeks from there.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/melkora.h"
#include "api/records.h"

struct melkora_stream {
    std::vector<uint8_t> bytes;     // the song's bytes, when opened from memory
    melkora_render* render = nullptr;
    std::vector<int16_t> samples;   // the whole song, once prepared
    bool prepared = false;
    uint64_t frames = 0;            // the song's length: counted, then rendered
    uint64_t position = 0;
    int status = MELKORA_OK;        // of the last call
    int broken = MELKORA_OK;        // a failure that ends the stream: of the opening or the render
    ReasonTexts error;

    melkora_stream() = default;
    melkora_stream(const melkora_stream&) = delete;
    melkora_stream& operator=(const melkora_stream&) = delete;
    ~melkora_stream() { melkora_render_free(render); }
};

namespace {

int stream_fail(melkora_stream& s, int status, const char* reason) {
    s.status = status;
    try {
        s.error = reason;
    } catch (const std::bad_alloc&) {
    }
    return status;
}

int opened(melkora_stream& s, int status) {
    s.status = status;
    s.broken = status;
    if (s.render == nullptr) return stream_fail(s, status, std::strerror(ENOMEM));
    if (status != MELKORA_OK) return stream_fail(s, status, melkora_render_error(s.render));
    s.frames = melkora_render_frames(s.render);
    return status;
}

// Renders the song into `samples` (once).
int prepare(melkora_stream& s) {
    if (s.broken != MELKORA_OK) return s.status = s.broken;
    s.status = MELKORA_OK;
    if (s.prepared) return MELKORA_OK;
    try {
        s.samples.resize(std::max<uint64_t>(s.frames, 1) * 2);
    } catch (const std::bad_alloc&) {
        s.broken = MELKORA_ERROR_NO_MEMORY;
        return stream_fail(s, MELKORA_ERROR_NO_MEMORY, std::strerror(ENOMEM));
    }
    uint64_t made = 0;
    const int status = melkora_render_run(s.render, s.samples.data(), &made);
    if (status != MELKORA_OK) {
        s.samples.clear();
        s.broken = status;
        return stream_fail(s, status, melkora_render_error(s.render));
    }
    s.frames = made;
    s.prepared = true;
    s.status = MELKORA_OK;
    return MELKORA_OK;
}

}  // namespace

int melkora_stream_open_file(const char* path, const melkora_settings* settings, melkora_stream** stream) {
    if (stream == nullptr) return MELKORA_ERROR_ARGUMENT;
    melkora_stream* s = new (std::nothrow) melkora_stream;
    *stream = s;
    if (s == nullptr) return MELKORA_ERROR_NO_MEMORY;
    return opened(*s, melkora_render_open_file(path, settings, &s->render));
}

int melkora_stream_open_memory(const void* data, size_t size, const melkora_settings* settings,
                               melkora_stream** stream) {
    if (stream == nullptr) return MELKORA_ERROR_ARGUMENT;
    melkora_stream* s = new (std::nothrow) melkora_stream;
    *stream = s;
    if (s == nullptr) return MELKORA_ERROR_NO_MEMORY;
    try {
        if (data != nullptr) s->bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    } catch (const std::bad_alloc&) {
        return stream_fail(*s, MELKORA_ERROR_NO_MEMORY, std::strerror(ENOMEM));
    }
    return opened(*s, melkora_render_open_memory(data != nullptr ? s->bytes.data() : nullptr, size, settings, &s->render));
}

int melkora_stream_prepare(melkora_stream* stream) {
    if (stream == nullptr) return MELKORA_ERROR_ARGUMENT;
    return prepare(*stream);
}

void melkora_stream_set_progress(melkora_stream* stream, int (*progress)(uint64_t done, uint64_t total, void* user),
                                 void* user) {
    if (stream == nullptr || stream->render == nullptr) return;
    melkora_render_set_progress(stream->render, progress, user);
}

void melkora_stream_set_cancel(melkora_stream* stream, int (*cancelled)(void* user), void* user) {
    if (stream == nullptr || stream->render == nullptr) return;
    melkora_render_set_cancel(stream->render, cancelled, user);
}

uint64_t melkora_stream_read(melkora_stream* stream, int16_t* out, uint64_t frames) {
    if (stream == nullptr) return 0;
    melkora_stream& s = *stream;
    if (out == nullptr && frames != 0) {
        stream_fail(s, MELKORA_ERROR_ARGUMENT, "no room for the frames");
        return 0;
    }
    if (prepare(s) != MELKORA_OK) return 0;
    const uint64_t n = std::min(frames, s.frames - s.position);
    std::memcpy(out, s.samples.data() + s.position * 2, n * 4);
    s.position += n;
    return n;
}

int melkora_stream_seek(melkora_stream* stream, uint64_t frame) {
    if (stream == nullptr) return MELKORA_ERROR_ARGUMENT;
    const int status = prepare(*stream);
    if (status != MELKORA_OK) return status;
    stream->position = std::min(frame, stream->frames);
    return MELKORA_OK;
}

uint64_t melkora_stream_position(const melkora_stream* stream) { return stream != nullptr ? stream->position : 0; }

uint64_t melkora_stream_frames(const melkora_stream* stream) { return stream != nullptr ? stream->frames : 0; }

uint32_t melkora_stream_rate(const melkora_stream* stream) {
    return stream != nullptr ? melkora_render_rate(stream->render) : 0;
}

int melkora_stream_info(const melkora_stream* stream, melkora_song_info* info) {
    if (stream == nullptr || info == nullptr) return MELKORA_ERROR_ARGUMENT;
    return melkora_render_info(stream->render, info);
}

int melkora_stream_status(const melkora_stream* stream) { return stream != nullptr ? stream->status : MELKORA_ERROR_ARGUMENT; }

const char* melkora_stream_error(const melkora_stream* stream) { return stream != nullptr ? stream->error.c_str() : ""; }

void melkora_stream_free(melkora_stream* stream) { delete stream; }
