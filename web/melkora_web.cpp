// The web module's own C functions, beside the library's: what JavaScript
// cannot ask the library for in one call.
#include <emscripten.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/info_json.h"
#include "api/melkora.h"

namespace {

// A copy of `text` in memory of the caller's (free()); NULL when memory runs out.
char* hand_over(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The progress of a stream's preparation, handed to JavaScript.
EM_JS(int, report_progress, (double done, double total), {
    return Module["onStreamProgress"] ? (Module["onStreamProgress"](done, total) ? 1 : 0) : 0;
});

int tell_progress(uint64_t done, uint64_t total, void*) {
    return report_progress(static_cast<double>(done), static_cast<double>(total));
}

}  // namespace

extern "C" {

// What `melkora --info --json` prints for the song of `size` bytes at `data`
// named `name`, as one JSON object: the counting pass, then the rendering pass
// into memory of its own for the render's own figures. *status receives the
// status; the text is the caller's (free()), NULL when memory runs out.
EMSCRIPTEN_KEEPALIVE char* melkora_web_info(const void* data, size_t size, const char* name,
                                            const melkora_settings* settings, int* status) {
    melkora_render* render = nullptr;
    *status = melkora_render_open_named_memory(data, size, name, settings, &render);
    char* json = nullptr;
    try {
        melkora_song_info info{};
        if (*status == MELKORA_OK) {
            const uint64_t frames = melkora_render_frames(render);
            int16_t* samples = static_cast<int16_t*>(std::malloc(frames != 0 ? frames * 4 : 4));
            // Without the memory the counting pass is all there is to tell, as on the command line.
            if (samples != nullptr) {
                uint64_t made = 0;
                melkora_render_run(render, samples, &made);
                std::free(samples);
            }
            *status = melkora_render_info(render, &info);
        }
        json = hand_over(*status == MELKORA_OK ? song_info_json(name, info)
                                               : song_error_json(name, render != nullptr ? melkora_render_error(render)
                                                                                         : "out of memory"));
    } catch (const std::bad_alloc&) {
    }
    melkora_render_free(render);
    return json;
}

// What --info --json prints of the stream: of its counting pass, and of its
// rendering pass once the level was found or the end read (null before);
// the caller's text (free()), NULL when memory runs out.
EMSCRIPTEN_KEEPALIVE char* melkora_web_stream_info(const melkora_stream* stream, const char* name) {
    melkora_song_info info{};
    const int status = melkora_stream_info(stream, &info);
    try {
        return hand_over(status == MELKORA_OK ? song_info_json(name, info)
                                              : song_error_json(name, melkora_stream_error(stream)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Finds the stream's level, telling the module's onStreamProgress(done,
// total) as it goes (a true return cancels). Status.
EMSCRIPTEN_KEEPALIVE int melkora_web_stream_prepare(melkora_stream* stream) {
    melkora_stream_set_progress(stream, tell_progress, nullptr);
    const int status = melkora_stream_prepare(stream);
    melkora_stream_set_progress(stream, nullptr, nullptr);
    return status;
}

}  // extern "C"
