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
inline RunSettings with_test_machine_settings(RunSettings settings) {
    if (const char* threads = std::getenv("MELKORA_TEST_THREADS")) {
        settings.threads = static_cast<uint32_t>(std::strtoul(threads, nullptr, 10));
        settings.threads_at_once = true;
    }
    if (const char* cache = std::getenv("MELKORA_TEST_FM_CACHE")) settings.fm_cache = cache[0] != '0';
    return settings;
}

// Both passes with `run` as it is, the rendering pass with the counting
// pass's choice of synthesizer, as the driver runs them (with `stop`, when
// given, polled as the passes poll it).
inline RenderedSong render_both_passes(const SongSource& source, const RunSettings& run,
                                       const StopFlag* stop = nullptr) {
    RenderedSong r;
    ConsoleCapture console;
    SongPass pass;
    pass.song = source;
    pass.settings = &run;
    pass.console = &console.console();
    pass.stop = stop;
    const SongOutcome counted = render_song(pass);
    r.counted = counted.frames;
    r.samples.resize(r.counted);
    pass.default_synth = counted.synth;
    pass.capacity = r.counted;
    pass.output = r.samples.data();
    r.outcome = render_song(pass);
    r.frames = r.outcome.frames;
    r.text = console.text();
    return r;
}

// The same with `settings` at `rate`, the machine as the environment says.
inline RenderedSong render_song_source(const SongSource& source, const RunSettings& settings, uint32_t rate) {
    RunSettings run = with_test_machine_settings(settings);
    run.SAMPLE_RATE = static_cast<int32_t>(rate);
    return render_both_passes(source, run);
}

inline RenderedSong render_song_file(const std::string& path, const RunSettings& settings = RunSettings{},
                                     uint32_t rate = 44100) {
    SongSource source;
    source.path = path.c_str();
    return render_song_source(source, settings, rate);
}

// The same for song bytes, written to a scratch file named `name`.
inline RenderedSong render_song_bytes(const std::vector<uint8_t>& bytes, const std::string& name = "song.mid",
                                      const RunSettings& settings = RunSettings{}, uint32_t rate = 44100) {
    ScratchDir dir;
    const std::string path = dir.file(name);
    write_song_file(path, bytes);
    return render_song_file(path, settings, rate);
}
