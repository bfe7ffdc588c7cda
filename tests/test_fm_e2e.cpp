// FM songs from file to samples: a high-polyphony SMF that the counting pass
// hands to FM, with FM drums, against a separate model; hand-derived frames
// of a one-operator RAY voice; and the same SMF through the program itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "channel/channel_table.h"
#include "song/render_song.h"
#include "support/fm_model_values.h"
#include "support/program_run.h"
#include "support/ray_builder.h"
#include "support/render_passes.h"
#include "support/sha256.h"
#include "support/smf_builder.h"

namespace {

RenderedSong render_file(const std::string& path) { return render_song_file(path); }

const std::string kFmSong = std::string(MELKORA_SOURCE_DIR) + "/tests/fixtures/fm_song.mid";

}  // namespace

// tests/fixtures/fm_song.mid and its values (fm_model_values.h) come from
// tests/support/fm_reference_model.py: ten melodic notes at once (so the
// counting pass chooses FM), programs of six algorithms, two slots of one key,
// bends over a 12-semitone range under sounding notes, volume, expression,
// pan, cutoff and resonance, a tempo change, all nine FM drum patches and a
// dropped drum key, and a note that is never released. The model is a
// separate implementation of the FM path in Python floats, written from the
// definitions; the hash is trusted because the two agree on every byte, and
// the renderer's one-operator frames are checked by hand below and in
// test_render_fm.
TEST(FmEndToEnd, GoldenPolyphonicSongWithFmDrums) {
    const RenderedSong r = render_file(kFmSong);
    ASSERT_EQ(r.counted, fm_model::kSongFrames);
    ASSERT_EQ(r.frames, fm_model::kSongFrames);
    EXPECT_EQ(sha256_hex(r.samples.data(), r.samples.size() * sizeof(StereoFrame)), fm_model::kSongSha256);
    for (const fm_model::Frame& f : fm_model::kSongFrameSamples) {
        EXPECT_EQ(r.samples[f.index].left, f.left) << f.index;
        EXPECT_EQ(r.samples[f.index].right, f.right) << f.index;
    }
    EXPECT_NE(r.text.find("OPNA FM=" + std::to_string(fm_model::kSongFmPeak) + "音"), std::string::npos) << r.text;
}

// The same song through the program: the WAV holds the rendered frames
// scaled by the whole-number normalisation factor.
TEST(FmEndToEnd, ProgramWritesTheSongScaled) {
    const RenderedSong r = render_file(kFmSong);
    int peak = 0;
    for (const StereoFrame& s : r.samples) peak = std::max({peak, std::abs(s.left), std::abs(s.right)});
    ASSERT_GT(peak, 0);
    const int factor = 32767 / peak;

    ScratchDir dir;
    const std::string song = dir.file("song.mid");
    ASSERT_TRUE(write_song_file(song, read_file_bytes(kFmSong)));
    const ChildRun run = run_melkora_program({"--no-preview", song});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::vector<uint8_t> wav = read_file_bytes(song + ".wav");
    ASSERT_EQ(wav.size(), 44 + 4 * r.samples.size());
    for (size_t i = 0; i < r.samples.size(); i += 97) {
        const int16_t left = static_cast<int16_t>(wav[44 + 4 * i] | wav[45 + 4 * i] << 8);
        const int16_t right = static_cast<int16_t>(wav[46 + 4 * i] | wav[47 + 4 * i] << 8);
        ASSERT_EQ(left, r.samples[i].left * std::max(factor, 1)) << i;
        ASSERT_EQ(right, r.samples[i].right * std::max(factor, 1)) << i;
    }
}

// One RAY voice record: algorithm 7 with only operator 3 sounding (the other
// three have AR 0), level 127 at track volume 127 (TL 0), note 57 + 12 = 69.
// RAY songs are not filtered. By hand: the attack lasts 4 frames (AR 31 +
// key scaling 2 -> rate 63), level 10^((96 ln(t + 1) / ln 5 - 96) / 20), then
// full; y = sin(2 pi 440 t / 44100) x level / 4; the channel sum is
// trunc(255 y), left = trunc(cos(64 pi / 254) x sum) and right =
// trunc(cos(64 pi / 254 - pi / 2) x sum). The record's LFO (3.98 Hz) runs,
// but with PMS and AMS 0 it changes nothing.
TEST(FmEndToEnd, OneOperatorRayVoiceByHand) {
    RayVoice voice;
    voice.algorithm = 7;
    for (int k = 0; k < 3; ++k) voice.op[k].AR = 0;
    RayTrack track(127, 0);
    track.note(57, 10).key_off(1).end();
    RayFile file;
    file.voices = {voice.bytes()};
    file.tracks = {track};
    ScratchDir dir;
    const std::string path = dir.file("song.ray");
    ASSERT_TRUE(write_song_file(path, file.bytes()));
    const RenderedSong r = render_file(path);
    ASSERT_EQ(r.frames, 4851u);   // 11 hundredths of a second
    struct Sample {
        uint32_t t;
        int16_t left, right;
    };
    const Sample samples[] = {{0, 0, 0},    {2, 0, 0},     {3, 1, 1},     {4, 10, 10},  {5, 13, 13},
                              {7, 18, 19},  {10, 26, 26},  {25, 44, 44},  {50, 0, 0},   {75, -44, -44},
                              {150, 0, 0},  {1000, -6, -6}};
    for (const Sample& s : samples) {
        EXPECT_EQ(r.samples[s.t].left, s.left) << s.t;
        EXPECT_EQ(r.samples[s.t].right, s.right) << s.t;
    }
}

// The threads of this process now.
int threads_now() {
    int threads = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    return threads;
}

// Asked before every block the passes render: the most threads seen.
int count_threads(void* user, uint64_t) {
    int& most = *static_cast<int*>(user);
    most = std::max(most, threads_now());
    return 0;
}

// The golden song again with the forecast's gate lowered, so that its notes
// are forecast and rendered ahead on the pool's workers: at -j 1 (no
// workers, nothing ahead), 2, 3 and 8, with the cache on and off, every way
// gives the golden bytes, and the render never runs more threads than -j
// (its calling thread included; a sanitizer's own thread, there before it,
// aside). The machine is set here, not from the environment.
TEST(FmEndToEnd, SongThroughTheForecastAtEveryThreadCount) {
    struct Way {
        uint32_t threads;
        bool cache;
    };
    for (const Way way : {Way{1, true}, Way{2, true}, Way{3, true}, Way{8, true}, Way{8, false}}) {
        SCOPED_TRACE(std::to_string(way.threads) + (way.cache ? " threads, cache on" : " threads, cache off"));
        RunSettings settings;
        settings.SAMPLE_RATE = 44100;
        settings.threads = way.threads;
        settings.threads_at_once = true;
        settings.fm_cache = way.cache;
        settings.fm_forecast_least_frames = 0;
        SongSource source;
        source.path = kFmSong.c_str();
        const int before = threads_now();   // the calling thread among them
        int most_threads = 0;
        StopFlag stop;
        stop.ask = count_threads;
        stop.user = &most_threads;
        const RenderedSong r = render_both_passes(source, settings, &stop);
        EXPECT_LE(most_threads - before + 1, static_cast<int>(way.threads));
        ASSERT_EQ(r.frames, fm_model::kSongFrames);
        EXPECT_EQ(sha256_hex(r.samples.data(), r.samples.size() * sizeof(StereoFrame)), fm_model::kSongSha256);
        // The notes were handed out to render ahead exactly where a pool
        // with workers and the cache can take them.
        EXPECT_EQ(r.outcome.fm_jobs_posted > 0, way.threads > 1 && way.cache) << r.outcome.fm_jobs_posted;
    }
}

// A pass in steps restored to its start and to the middle of the song goes
// on rendering ahead from the restored frame, and gives the one-shot bytes
// each time. The cache is small, so that the notes after a restore find
// their stretches evicted and jobs are handed out again.
TEST(FmEndToEnd, RenderAheadGoesOnAfterARestore) {
    RunSettings settings;
    settings.SAMPLE_RATE = 44100;
    settings.threads = 4;
    settings.threads_at_once = true;
    settings.fm_forecast_least_frames = 0;
    SongSource source;
    source.path = kFmSong.c_str();
    const RenderedSong one_shot = render_both_passes(source, settings);
    ASSERT_EQ(one_shot.frames, fm_model::kSongFrames);

    Console quiet;
    quiet.discard = true;
    SongPass pass;
    pass.song = source;
    pass.settings = &settings;
    pass.default_synth = one_shot.outcome.synth;
    pass.capacity = one_shot.counted;
    pass.console = &quiet;
    pass.fm_cache_bytes = 1u << 20;
    SongOutcome opened;
    SongRun* run = song_run_open(pass, opened);
    ASSERT_NE(run, nullptr);
    std::vector<StereoFrame> block(kBlockFrames);
    // Renders to the end from where the run is, checking each frame.
    auto render_to_end = [&](const char* after) {
        SCOPED_TRACE(after);
        uint64_t at = song_run_frames(*run);
        while (const uint32_t n = song_run_block(*run, block.data())) {
            ASSERT_LE(at + n, one_shot.samples.size());
            ASSERT_EQ(std::memcmp(block.data(), one_shot.samples.data() + at, n * sizeof(StereoFrame)), 0)
                << "block at " << at;
            at += n;
        }
        EXPECT_EQ(at, one_shot.frames);
    };
    SongSnapshot start, middle;
    ASSERT_TRUE(song_run_snapshot(*run, start));
    while (song_run_frames(*run) < one_shot.frames / 2) ASSERT_NE(song_run_block(*run, block.data()), 0u);
    ASSERT_TRUE(song_run_snapshot(*run, middle));
    render_to_end("first pass");
    uint64_t posted = song_run_outcome(*run).fm_jobs_posted;
    EXPECT_GT(posted, 0u);
    // A restore to the start finds the first half's stretches evicted by the
    // second's and hands out jobs for them again; the second half's are
    // still cached after a restore to the middle.
    struct Restore {
        const SongSnapshot* snap;
        const char* name;
        bool posts;
    };
    for (const Restore r : {Restore{&start, "to the start", true}, Restore{&middle, "to the middle", false},
                            Restore{&start, "to the start again", true}}) {
        song_run_restore(*run, *r.snap);
        song_run_render_ahead(*run);
        render_to_end(r.name);
        const uint64_t now_posted = song_run_outcome(*run).fm_jobs_posted;
        if (r.posts) {
            EXPECT_GT(now_posted, posted) << r.name;
        }
        posted = now_posted;
    }
    song_run_close(run);
}
