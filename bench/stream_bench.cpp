// The stream against the one-shot render, through the library's interface:
//
//   stream_bench [--runs N] [--seeks N] [-j N] [--fm] SONG...
//       per song: the wall seconds of melkora_render_file and of a stream
//       read to its end in blocks of 4096 frames (normalize off and on; the
//       median of N runs, 3 by default), their ratio, and the time of N
//       random seeks (each followed by a read of 128 frames) once the
//       snapshots are taken: median and largest. The stream's frames are
//       checked against the one-shot samples.
//   stream_bench --rss [--normalize on|off] [-j N] [--fm] SONG
//       reads one stream to its end and prints the process's peak RSS: the
//       stream's memory (run it in a process of its own).
//
// --fm renders the melodic channels with the FM synthesizer (FORCE_NES 0).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/melkora.h"

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Options {
    int runs = 3;
    int seeks = 200;
    const char* threads = nullptr;
    bool fm = false;
    bool rss = false;
    bool normalise = true;
    std::vector<const char*> songs;
};

melkora_settings* make_settings(const Options& o, bool normalise) {
    melkora_settings* s = melkora_settings_new();
    melkora_settings_set(s, "normalize", normalise ? "on" : "off");
    if (o.threads != nullptr && melkora_settings_set(s, "threads", o.threads) != 0) {
        std::fprintf(stderr, "stream_bench: -j: %s\n", melkora_settings_error(s));
        std::exit(2);
    }
    if (o.fm) melkora_settings_set(s, "force-nes", "0");
    return s;
}

melkora_stream* open_stream(const char* song, const melkora_settings* settings) {
    melkora_stream* stream = nullptr;
    if (melkora_stream_open_file(song, settings, &stream) != MELKORA_OK) {
        std::fprintf(stderr, "stream_bench: %s\n", melkora_stream_error(stream));
        std::exit(1);
    }
    return stream;
}

// Reads to the end; compares with `expected` when it is given.
uint64_t read_to_end(melkora_stream* stream, const int16_t* expected, bool* same) {
    std::vector<int16_t> block(2 * 4096);
    uint64_t total = 0;
    for (uint64_t n; (n = melkora_stream_read(stream, block.data(), 4096)) != 0; total += n)
        if (expected != nullptr && std::memcmp(block.data(), expected + 2 * total, n * 4) != 0) *same = false;
    if (melkora_stream_status(stream) != MELKORA_OK) {
        std::fprintf(stderr, "stream_bench: %s\n", melkora_stream_error(stream));
        std::exit(1);
    }
    return total;
}

void bench_song(const Options& o, const char* song) {
    for (const bool normalise : {false, true}) {
        melkora_settings* settings = make_settings(o, normalise);
        std::vector<double> one_shot, streamed;
        melkora_song* whole = nullptr;
        bool same = true;
        uint64_t frames = 0;
        for (int run = 0; run < o.runs; ++run) {
            melkora_song_free(whole);
            double t = now_seconds();
            if (melkora_render_file(song, settings, &whole) != MELKORA_OK) {
                std::fprintf(stderr, "stream_bench: %s\n", melkora_song_error(whole));
                std::exit(1);
            }
            one_shot.push_back(now_seconds() - t);
            t = now_seconds();
            melkora_stream* stream = open_stream(song, settings);
            frames = read_to_end(stream, run == 0 ? melkora_song_samples(whole) : nullptr, &same);
            streamed.push_back(now_seconds() - t);
            melkora_stream_free(stream);
        }
        same = same && frames == melkora_song_frames(whole);
        melkora_song_free(whole);

        // Seeks once the snapshots are there: after the level pass, or after
        // a first read to the end.
        melkora_stream* stream = open_stream(song, settings);
        double first_seek = now_seconds();
        melkora_stream_seek(stream, frames - 1);
        first_seek = now_seconds() - first_seek;
        std::vector<int16_t> block(2 * 128);
        std::mt19937_64 random(1);
        std::vector<double> seeks;
        for (int i = 0; i < o.seeks; ++i) {
            const uint64_t to = random() % std::max<uint64_t>(frames, 1);
            const double t = now_seconds();
            melkora_stream_seek(stream, to);
            melkora_stream_read(stream, block.data(), 128);
            seeks.push_back(now_seconds() - t);
        }
        melkora_stream_free(stream);
        melkora_settings_free(settings);
        std::printf("%s normalize %s: %.1f s of audio; one-shot %.3f s, stream %.3f s (%.2f x)%s; first seek to the "
                    "end %.1f ms; %d seeks + 128-frame reads: median %.2f ms, largest %.2f ms\n",
                    song, normalise ? "on" : "off", static_cast<double>(frames) / 44100.0, median(one_shot),
                    median(streamed), median(streamed) / median(one_shot), same ? "" : " FRAMES DIFFER",
                    first_seek * 1e3, o.seeks, median(seeks) * 1e3,
                    seeks.empty() ? 0 : *std::max_element(seeks.begin(), seeks.end()) * 1e3);
        std::fflush(stdout);
    }
}

void bench_rss(const Options& o) {
    melkora_settings* settings = make_settings(o, o.normalise);
    const double t = now_seconds();
    melkora_stream* stream = open_stream(o.songs[0], settings);
    const uint64_t frames = read_to_end(stream, nullptr, nullptr);
    const double seconds = now_seconds() - t;
    melkora_stream_free(stream);
    melkora_settings_free(settings);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s normalize %s: %.1f s of audio streamed in %.2f s; peak RSS %.1f MB\n", o.songs[0],
                o.normalise ? "on" : "off", static_cast<double>(frames) / 44100.0, seconds,
                static_cast<double>(usage.ru_maxrss) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            o.runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seeks" && i + 1 < argc) {
            o.seeks = std::max(0, std::atoi(argv[++i]));
        } else if (a == "-j" && i + 1 < argc) {
            o.threads = argv[++i];
        } else if (a == "--fm") {
            o.fm = true;
        } else if (a == "--rss") {
            o.rss = true;
        } else if (a == "--normalize" && i + 1 < argc) {
            o.normalise = std::strcmp(argv[++i], "off") != 0;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "stream_bench: unknown option %s\n", argv[i]);
            return 2;
        } else {
            o.songs.push_back(argv[i]);
        }
    }
    if (o.songs.empty()) {
        std::fprintf(stderr, "usage: stream_bench [--runs N] [--seeks N] [-j N] [--fm] SONG...\n"
                             "       stream_bench --rss [--normalize on|off] [-j N] [--fm] SONG\n");
        return 2;
    }
    if (o.rss) {
        bench_rss(o);
        return 0;
    }
    for (const char* song : o.songs) bench_song(o, song);
    return 0;
}
