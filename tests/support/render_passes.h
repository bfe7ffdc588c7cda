// Runs a song through both passes in-process, as the driver does: the
// counting pass, then the rendering pass into an area of the counted length.
// The samples are the output area before the driver's normalisation.
#pragma once
#include <cstdlib>
#include <string>
#include <vector>

#include "channel/channel_table.h"
#include "console_capture.h"
#include "core/settings.h"
#include "run_settings_guard.h"
#include "scratch_dir.h"
#include "smf_builder.h"
#include "song/render_song.h"

struct RenderedSong {
    uint32_t counted = 0;               // frames of the counting pass
    uint32_t frames = 0;                // frames of the rendering pass
    std::vector<StereoFrame> samples;
    std::string text;                   // console text of both passes
    SongOutcome outcome;                // of the rendering pass
};

// MELKORA_TEST_THREADS and MELKORA_TEST_FM_CACHE (0 or 1), when set, choose
// how the renderer spends the machine, so that CTest can run the golden
// songs every way (none of it may change a byte).
inline void engine_settings_from_environment() {
    if (const char* threads = std::getenv("MELKORA_TEST_THREADS"))
        engine_settings.threads = static_cast<uint32_t>(std::strtoul(threads, nullptr, 10));
    if (const char* cache = std::getenv("MELKORA_TEST_FM_CACHE")) engine_settings.fm_cache = cache[0] != '0';
}

// The settings and DefaultSynth are set as the driver sets them for the run
// and restored afterwards.
inline RenderedSong render_song_file(const std::string& path, const RunSettings& settings = RunSettings{},
                                     uint32_t rate = 44100) {
    const RunSettingsGuard guard(SynthKind::NesPulse);
    engine_settings_from_environment();
    run_settings = settings;
    RenderedSong r;
    ConsoleCapture console;
    r.counted = render_song(path.c_str(), 0, rate, nullptr);
    r.samples.resize(r.counted);
    r.frames = render_song(path.c_str(), r.counted, rate, r.samples.data(), &r.outcome);
    r.text = console.text();
    return r;
}

// The same for song bytes, written to a scratch file named `name`.
inline RenderedSong render_song_bytes(const std::vector<uint8_t>& bytes, const std::string& name = "song.mid",
                                      const RunSettings& settings = RunSettings{}, uint32_t rate = 44100) {
    ScratchDir dir;
    const std::string path = dir.file(name);
    write_song_file(path, bytes);
    return render_song_file(path, settings, rate);
}
