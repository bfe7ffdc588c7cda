// Renders a song (a given file, or a generated SMF) through both passes
// without a sound device and prints seconds of audio per CPU second of the
// rendering pass.
//
//   render_bench [--synth nes|fm] [--voices N] [--seconds S] [song]
//
// The generated song holds N notes sounding at once on channel 1, restruck
// every half second, for S seconds. --synth fm forces the FM synthesizer
// (FORCE_NES 0), nes keeps NES pulse (FORCE_NES 255).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/settings.h"
#include "song/render_song.h"

namespace {

// Cuts n into 7-bit groups from the low end, then pushes them in reverse, so the highest group
// comes first and each byte but the last has its top bit set. 480 splits into 0x60 and 0x83 and is
// written as 0x83 0x60; 0 still yields one byte. Five bytes are enough for a 32-bit n.
void put_vlq(std::vector<uint8_t>& out, uint32_t n) {
    uint8_t bytes[5];
    int k = 0;
    bytes[k++] = n & 0x7F;
    while (n >>= 7) bytes[k++] = static_cast<uint8_t>(0x80 | (n & 0x7F));
    while (k > 0) out.push_back(bytes[--k]);
}

// Builds the track first, since its length must stand before it in the file, then wraps it as a
// format 0 SMF. The pitch steps by 7 modulo 60 from note 36, so up to 60 voices have distinct
// notes; above that, keys repeat within a strike.
std::vector<uint8_t> generated_song(int voices, int seconds) {
    // Division 480 at the default tempo: 960 ticks per second.
    std::vector<uint8_t> t;
    const uint32_t half_second = 480;
    for (int strike = 0; strike < seconds * 2; ++strike) {
        for (int v = 0; v < voices; ++v) {
            put_vlq(t, 0);
            t.insert(t.end(), {0x90, static_cast<uint8_t>(36 + (v * 7 + strike) % 60), 100});
        }
        for (int v = 0; v < voices; ++v) {
            // Only the first note off carries the wait; the rest fall on the same tick, and so do
            // the next strike's note ons, which follow them in the track.
            put_vlq(t, v == 0 ? half_second : 0);
            t.insert(t.end(), {0x80, static_cast<uint8_t>(36 + (v * 7 + strike) % 60), 0});
        }
    }
    put_vlq(t, 0);
    t.insert(t.end(), {0xFF, 0x2F, 0x00});
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    const uint32_t n = static_cast<uint32_t>(t.size());
    f.insert(f.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)});
    f.insert(f.end(), t.begin(), t.end());
    return f;
}

// CPU time is summed over the threads of the process, so spreading the work over more cores does
// not by itself raise the reported speed.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    std::string synth = "nes";
    int voices = 8;
    int seconds = 60;
    const char* song = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--synth") == 0 && i + 1 < argc) synth = argv[++i];
        else if (std::strcmp(argv[i], "--voices") == 0 && i + 1 < argc) voices = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else song = argv[i];
    }

    std::string path;
    if (song == nullptr) {
        // mkstemp replaces the X's in place, so the name must be a writable array; it is copied to
        // path because the array ends with this block.
        char name[] = "/tmp/melkora-bench-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return 1;
        const std::vector<uint8_t> bytes = generated_song(voices, seconds);
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 1;
        close(fd);
        path = name;
    } else {
        path = song;
    }

    Console quiet;
    quiet.stream = std::fopen("/dev/null", "w");
    RunSettings settings;
    settings.FORCE_NES = synth == "fm" ? 0 : 255;
    // Up to 32 voices the setting keeps its default; above that it follows --voices, held at 255.
    if (voices > 32) settings.PSG_VOICES = static_cast<uint16_t>(voices > 255 ? 255 : voices);
    const uint32_t rate = static_cast<uint32_t>(settings.SAMPLE_RATE);
    SongPass pass;
    pass.song.path = path.c_str();
    pass.settings = &settings;
    pass.console = &quiet;

    const double count_start = cpu_seconds();
    const SongOutcome counted = render_song(pass);
    const uint32_t frames = counted.frames;
    const double count_time = cpu_seconds() - count_start;
    // At least one element, so data() points at real storage even for 0 frames. The vector is
    // filled before the clock is read again, which keeps its cost out of the rendering time.
    std::vector<StereoFrame> area(frames == 0 ? 1 : frames);
    pass.default_synth = counted.synth;
    pass.capacity = frames;
    pass.output = area.data();
    const double start = cpu_seconds();
    const SongOutcome rendered = render_song(pass);
    const uint32_t made = rendered.frames;
    const double render_time = cpu_seconds() - start;
    std::fclose(quiet.stream);
    if (song == nullptr) unlink(path.c_str());

    const double audio = static_cast<double>(made) / rate;
    std::printf("song: %s\n", song != nullptr ? song : "generated");
    std::printf("synth: %s, voices: %d\n", rendered.synth == SynthKind::Fm ? "FM" : "NES", voices);
    std::printf("audio: %.2f s, counting pass: %.3f s CPU, rendering pass: %.3f s CPU\n", audio, count_time,
                render_time);
    std::printf("speed: %.1f seconds of audio per CPU second\n", render_time > 0 ? audio / render_time : 0.0);
    return 0;
}
