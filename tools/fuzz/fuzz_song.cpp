// libFuzzer harness: arbitrary bytes as a song (SMF, RAY or neither) through
// both passes of render_song, as the program runs them: the counting pass,
// then the rendering pass into an area of exactly the counted frames. Songs
// longer than kMaxRenderSeconds are only counted, to keep the fuzzer fast.
//
// The engine is built with ASan and UBSan. The passes read the input where
// libFuzzer holds it, a heap block of exactly its size, so ASan reports any
// read beyond the song's last byte by itself.
//
// Checked besides the sanitizers: the rendering pass produces exactly the
// frames the counting pass counted, and the synthesizer chosen is NES or FM.
// The song's markings (--info) are read from the same bytes too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/settings.h"
#include "song/render_song.h"
#include "song/song_metadata.h"

namespace {

constexpr uint32_t kMaxRenderFrames = 32768;   // 0.74 s at 44100 Hz, 4 s at 8000 Hz

// Settings the run can have, chosen by the input's length so that a given
// input always replays with the same ones (test_robustness replays the
// seeds and regressions with the same table, as command-line arguments).
constexpr RunSettings kSettings[] = {
    {8, 44100, 32, -1, 9, 16},     // the defaults
    {0, 22050, 32, 2, 9, 16},      // FM for melodic channels, a triangle channel
    {255, 11025, 255, 0, -2, 4},   // many pulse voices, channel index 2 silenced, no drum channel
    {8, 8000, 0, 15, 0, 0},        // no pulse or noise voices, drums on channel index 0
    {3, 1000, 8, 99, -99, 1},      // triangle and silenced channel beyond the 16 channels
    {1, 192000, 255, 16, 16, 16},  // triangle and drum channel index 16: no such channel
};
constexpr size_t kSettingsCount = sizeof kSettings / sizeof kSettings[0];

Console quiet_console;   // to /dev/null, set up once

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "melkora_fuzz: %s\n", what);
    std::abort();
}

// Both passes over the song, as the driver makes them.
void run_both_passes(const uint8_t* data, size_t size, const RunSettings& settings) {
    SongPass pass;
    pass.song.bytes = data;
    pass.song.size = size;
    pass.settings = &settings;
    pass.console = &quiet_console;
    const SongOutcome counted = render_song(pass);
    const uint32_t frames = counted.frames;
    if (counted.failure != LoadFailure::None || frames == 0 || counted.frames_wide != frames ||
        frames > kMaxRenderFrames)
        return;
    StereoFrame* area = new StereoFrame[frames];
    pass.default_synth = counted.synth;
    pass.capacity = frames;
    pass.output = area;
    const SongOutcome rendered = render_song(pass);
    delete[] area;
    if (rendered.failure != LoadFailure::None) finding("the song loaded for counting but not for rendering");
    if (rendered.frames != frames || rendered.overflow) finding("the rendering pass disagrees with the counting pass");
    if (rendered.synth != SynthKind::NesPulse && rendered.synth != SynthKind::Fm)
        finding("the synthesizer chosen is neither NES nor FM");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_console.stream = std::fopen("/dev/null", "w");
    if (quiet_console.stream == nullptr) finding("cannot open /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run_both_passes(data, size, kSettings[size % kSettingsCount]);
    read_song_metadata(data, size);
    return 0;
}
