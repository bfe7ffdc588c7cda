// RAY songs whose notes look up a large record area: each row renders (both
// passes, no sound device) a song whose ten tracks play many notes of one
// voice number, once over an area that holds no record of that number and
// once over its twin, the same area with a matching record first. A note's
// look-up should cost the same either way, so the two times of a row should
// be alike.
//
//   ray_lookup_bench [--notes N]
//
// The SSG row fills a 64 kB envelope area with 7-byte records; the FM row a
// 64 kB voice area with 1,260 voice records. Each track plays N notes (at
// most 32,000): the SSG tracks all at one moment and then 10 ms of sound,
// the FM tracks five every 10 ms.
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

constexpr uint8_t kTrackVoice = 200;   // the voice number every note plays
constexpr uint8_t kOtherVoice = 1;     // the voice number of the area's other records
constexpr int kTracks = 10;

void put_u16le(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<uint8_t>(v >> 8 & 0xFF);
}

// A RAY file of ten FM or SSG tracks over the given voice area and
// envelope area. Each track plays `blocks` times `per_block` notes at one
// moment, the last of them held for 10 ms.
std::vector<uint8_t> ray_song(bool ssg, int blocks, int per_block, const std::vector<uint8_t>& voices,
                              const std::vector<uint8_t>& envelopes) {
    std::vector<uint8_t> track(10, 0);
    track[0] = 127;           // track volume
    track[1] = kTrackVoice;   // voice number
    track[9] = ssg ? 0xFF : 0;
    for (int b = 0; b < blocks; ++b)
        for (int n = 0; n < per_block; ++n)
            track.insert(track.end(), {static_cast<uint8_t>(36 + (b + n) % 48), static_cast<uint8_t>(n + 1 == per_block)});
    track.insert(track.end(), {128, 0, 255});

    std::vector<uint8_t> file(63, 0);
    std::memcpy(file.data(), "RAy", 3);
    put_u16le(file, 3, kTracks);
    for (int t = 0; t < kTracks; ++t) put_u16le(file, 11 + 2 * static_cast<size_t>(t), static_cast<uint32_t>(track.size()));
    put_u16le(file, 41, static_cast<uint32_t>(voices.size()));
    put_u16le(file, 43, static_cast<uint32_t>(envelopes.size()));
    file.insert(file.end(), voices.begin(), voices.end());
    file.insert(file.end(), envelopes.begin(), envelopes.end());
    for (int t = 0; t < kTracks; ++t) file.insert(file.end(), track.begin(), track.end());
    return file;
}

// 9,362 envelope records of 7 bytes (voice number, five header bytes, the
// terminator 17), the first of them for `first_voice`.
std::vector<uint8_t> envelope_area(uint8_t first_voice) {
    std::vector<uint8_t> area;
    while (area.size() + 7 <= 65535) area.insert(area.end(), {kOtherVoice, 0, 0, 0, 0, 0, 17});
    area[0] = first_voice;
    return area;
}

// 1,260 voice records of 52 bytes, the first of them for `first_voice`.
std::vector<uint8_t> voice_area(uint8_t first_voice) {
    std::vector<uint8_t> record(52, 0);
    record[1] = 7;                                      // algorithm 7
    for (int k = 0; k < 4; ++k) record[28 + k] = 127;   // loudest levels
    std::vector<uint8_t> area;
    while (area.size() + record.size() <= 65535) {
        record[0] = area.empty() ? first_voice : kOtherVoice;
        area.insert(area.end(), record.begin(), record.end());
    }
    return area;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Console quiet_console;   // the passes' text goes to /dev/null

// CPU seconds of both passes over the song; `frames` receives its length.
double render_seconds(const std::vector<uint8_t>& bytes, uint32_t* frames) {
    char name[] = "/tmp/melkora-ray-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(1);
    close(fd);
    const RunSettings settings;
    SongPass pass;
    pass.song.path = name;
    pass.settings = &settings;
    pass.console = &quiet_console;
    const double start = cpu_seconds();
    const SongOutcome counted = render_song(pass);
    std::vector<StereoFrame> area(counted.frames == 0 ? 1 : counted.frames);
    pass.default_synth = counted.synth;
    pass.capacity = counted.frames;
    pass.output = area.data();
    *frames = render_song(pass).frames;
    const double seconds = cpu_seconds() - start;
    unlink(name);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int notes = 32000;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--notes") == 0 && i + 1 < argc) notes = std::atoi(argv[++i]);
    if (notes < 5 || notes > 32000) notes = 32000;

    quiet_console.stream = std::fopen("/dev/null", "w");
    struct Row {
        const char* name;
        const char* twin;
        int notes;                      // notes of all tracks
        std::vector<uint8_t> missing;   // no record of the notes' voice number
        std::vector<uint8_t> twin_song; // sounds the same, with a record found at once or no area
    };
    // SSG: every note at one moment (a note takes its channel's voice from the
    // one before); the matching record is the default one, so the twin sounds
    // the same. FM: five notes per track every 10 ms, so the 64 slots, freed
    // by the rendering between, keep taking notes; its twin has no voice area
    // at all and plays the same built-in patch.
    const Row rows[] = {
        {"SSG envelope area, 64 kB", "matching twin", notes * kTracks, ray_song(true, 1, notes, {}, envelope_area(kOtherVoice)),
         ray_song(true, 1, notes, {}, envelope_area(kTrackVoice))},
        {"FM voice area, 64 kB", "without the area", notes / 5 * 5 * kTracks, ray_song(false, notes / 5, 5, voice_area(kOtherVoice), {}),
         ray_song(false, notes / 5, 5, {}, {})},
    };
    std::vector<std::string> lines;
    for (const Row& row : rows) {
        uint32_t frames_missing = 0;
        uint32_t frames_twin = 0;
        const double missing = render_seconds(row.missing, &frames_missing);
        const double twin = render_seconds(row.twin_song, &frames_twin);
        char line[256];
        std::snprintf(line, sizeof line, "%-26s %zu bytes, %d notes: no match %.3f s CPU, %s %.3f s CPU (ratio %.2f), %u / %u frames",
                      row.name, row.missing.size(), row.notes, missing, row.twin, twin, twin > 0 ? missing / twin : 0.0, frames_missing, frames_twin);
        lines.emplace_back(line);
    }
    std::fclose(quiet_console.stream);
    for (const std::string& l : lines) std::printf("%s\n", l.c_str());
    return 0;
}
