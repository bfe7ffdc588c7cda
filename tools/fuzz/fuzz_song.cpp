// libFuzzer harness: arbitrary bytes as a song (SMF, RAY or neither) through
// both passes of render_song, as the program runs them: the counting pass,
// then the rendering pass into an area of exactly the counted frames. Songs
// longer than kMaxRenderSeconds are only counted, to keep the fuzzer fast.
//
// The engine is built with ASan and UBSan. render_song reads the song into
// a heap block of exactly the file's size, so ASan reports any read beyond
// the song's last byte by itself.
//
// Checked besides the sanitizers: the rendering pass produces exactly the
// frames the counting pass counted, and DefaultSynth ends as NES or FM.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/settings.h"
#include "song/render_song.h"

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

int song_fd = -1;
char song_path[64];

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "melkora_fuzz: %s\n", what);
    std::abort();
}

void load_input(const uint8_t* data, size_t size) {
    if (ftruncate(song_fd, 0) != 0) finding("cannot reset the song file");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(song_fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) finding("cannot write the song file");
        done += static_cast<size_t>(n);
    }
}

// Both passes over the song file, as the driver makes them.
void run_both_passes(const RunSettings& settings) {
    run_settings = settings;
    const uint32_t rate = static_cast<uint32_t>(settings.SAMPLE_RATE);
    DefaultSynth = SynthKind::NesPulse;
    SongOutcome counted;
    const uint32_t frames = render_song(song_path, 0, rate, nullptr, &counted);
    if (counted.failure != LoadFailure::None || frames == 0 || counted.frames_wide != frames ||
        frames > kMaxRenderFrames)
        return;
    StereoFrame* area = new StereoFrame[frames];
    SongOutcome rendered;
    const uint32_t made = render_song(song_path, frames, rate, area, &rendered);
    delete[] area;
    if (rendered.failure != LoadFailure::None) finding("the song loaded for counting but not for rendering");
    if (made != frames || rendered.overflow) finding("the rendering pass disagrees with the counting pass");
    if (DefaultSynth != SynthKind::NesPulse && DefaultSynth != SynthKind::Fm)
        finding("DefaultSynth is neither NES nor FM");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FILE* null_stream = std::fopen("/dev/null", "w");
    if (null_stream == nullptr) finding("cannot open /dev/null");
    program_console.stream = null_stream;
    song_fd = memfd_create("melkora-fuzz-song", 0);
    if (song_fd < 0) finding("memfd_create failed");
    std::snprintf(song_path, sizeof song_path, "/proc/self/fd/%d", song_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    load_input(data, size);
    run_both_passes(kSettings[size % kSettingsCount]);
    return 0;
}
