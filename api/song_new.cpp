// melkora_song_new: a song made of samples kept elsewhere, so that it can be
// written as a render's song is.
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/melkora.h"
#include "api/records.h"

melkora_song* melkora_song_new(uint32_t rate, uint64_t frames, const int16_t* samples, const char* console) {
    if (frames > SIZE_MAX / 4 - 1 || (samples == nullptr && frames != 0)) return nullptr;
    melkora_song* song = new (std::nothrow) melkora_song;
    if (song == nullptr) return nullptr;
    // At least one frame's room, as a render leaves it.
    song->samples = static_cast<int16_t*>(std::malloc(frames != 0 ? frames * 4 : 4));
    try {
        if (song->samples == nullptr) throw std::bad_alloc();
        if (frames != 0) std::memcpy(song->samples, samples, static_cast<size_t>(frames) * 4);
        song->console = console != nullptr ? console : "";
    } catch (const std::bad_alloc&) {
        delete song;
        return nullptr;
    }
    song->rate = rate;
    song->frames = frames;
    return song;
}
