// What the library's handles hold. Internal: callers see only melkora.h.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/encoded_output.h"
#include "api/melkora.h"
#include "core/console.h"
#include "core/memory_stream.h"
#include "core/settings.h"
#include "core/stop_flag.h"
#include "song/render_song.h"
#include "song/song_metadata.h"

// The largest rate whose byte rate (4 per frame) fits a WAV header's 32 bits.
constexpr int32_t kMaxSampleRate = 0x3FFFFFFF;
// The longest tail of "tail auto".
constexpr double kAutoTailSeconds = 30.0;

// The reasons an object hands out (*_error): every distinct text is kept as
// long as the object, so a pointer returned before a later failure stays
// valid. The texts belong to the object, not to its value: a copy starts
// without a reason, and assigning another object's value keeps them.
class ReasonTexts {
public:
    ReasonTexts() = default;
    ReasonTexts(const ReasonTexts&) {}
    ReasonTexts& operator=(const ReasonTexts&) { return *this; }
    // May throw std::bad_alloc; the reason is then left as it was.
    ReasonTexts& operator=(const std::string& text) {
        current_ = kept_.insert(text).first->c_str();
        return *this;
    }
    void clear() { current_ = ""; }
    const char* c_str() const { return current_; }

private:
    std::set<std::string> kept_;
    const char* current_ = "";
};

// A caller's progress and cancel callbacks with their user pointers, as the
// settings, a render and a stream each hold them.
struct Callbacks {
    int (*progress)(uint64_t frames_done, uint64_t frames_total, void* user) = nullptr;
    void* progress_user = nullptr;
    int (*cancelled)(void* user) = nullptr;
    void* cancel_user = nullptr;

    // The cancel callback asked to stop.
    bool cancel_asked() const { return cancelled != nullptr && cancelled(cancel_user) != 0; }
    // The progress callback, told `done` of `total` frames, asked to stop.
    bool progress_stops(uint64_t done, uint64_t total) const {
        return progress != nullptr && progress(done, total, progress_user) != 0;
    }
};

struct melkora_settings {
    RunSettings run;                       // the positional and named settings; tail_frames is set per render
    std::optional<double> tail_seconds;    // made frames at the render's rate
    bool normalize = true;                 // scale the render to full level
    double gain_db = 0;                    // then scale by 10^(gain_db / 20)
    uint16_t mute = 0;                     // channels left out of the mix (bit c: channel c + 1)
    uint16_t solo = 0;                     // when not 0: the only channels in the mix
    EncodeChoice encode;                   // quality or bit rate of an Ogg, Opus or MP3 the song is written to
    ConsoleLanguage messages = ConsoleLanguage::Japanese;   // the console text's language
    bool quiet = false;                    // the console text holds only warnings and errors
    Callbacks callbacks;                   // progress and cancel
    FILE* console_stream = nullptr;        // null: the text is kept in the render
    ConsoleEncoding console_encoding = ConsoleEncoding::Utf8;
    ReasonTexts error;                     // why the last set failed
};

// A render in stages: counted when opened, then rendered into the caller's
// samples. Its console is a memory buffer unless the settings name a stream.
struct melkora_render {
    melkora_settings settings;   // a copy: a render does not depend on the caller's object
    RunSettings run;             // what both passes see
    std::string name;            // the song as given ("-" for bytes in memory)
    SongSource source;
    Console console;
    mutable MemoryStream text;   // the kept console text (read back by melkora_render_console)
    StopFlag stop;
    Callbacks callbacks;         // the settings' ones until melkora_render_set_* replaces them
    bool rendering = false;      // the rendering pass is under way (progress is reported)
    uint64_t reported = 0;       // frames last reported to the progress callback
    SongOutcome counted;
    SongOutcome rendered;
    bool ready = false;          // counted, and not yet rendered
    bool ran = false;            // rendered to its end
    // The song's markings, read when first asked for (melkora_render_info).
    // A cache behind a const render: filled once, also when several threads ask at once.
    mutable std::once_flag metadata_read;
    mutable SongMetadata metadata;
    mutable std::vector<const char*> texts, markers;   // pointers into `metadata`
    int status = MELKORA_OK;
    ReasonTexts error;

    melkora_render() = default;
    melkora_render(const melkora_render&) = delete;
    melkora_render& operator=(const melkora_render&) = delete;
};

struct melkora_song {
    int status = MELKORA_OK;
    uint32_t rate = 0;
    uint64_t frames = 0;
    int16_t* samples = nullptr;   // 2 * frames values (malloc)
    EncodeChoice encode;          // from the render's settings, for melkora_song_write
    std::string console;
    ReasonTexts error;            // melkora_song_write puts its reason here

    melkora_song() = default;
    melkora_song(const melkora_song&) = delete;
    melkora_song& operator=(const melkora_song&) = delete;
    ~melkora_song();
};
