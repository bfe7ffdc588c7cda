// The stream against the one-shot render: any block sizes, seeks, failures,
// cancels and two streams at once give exactly the one-shot samples.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/melkora.h"
#include "core/worker_pool.h"

namespace {

// Checks the streaming calls of the library by comparing what they deliver, sample for sample,
// with a reference made by melkora_render_file. A comparing test takes its reference from
// one_shot, opens a stream with the same settings, and then either drains it through read_all or
// seeks and reads single blocks. The API counts in frames while the vectors hold two int16 values
// per frame, so sizes and offsets are doubled or halved wherever the two meet. Handles are freed
// by hand, each stream before the settings it was opened with. The remaining tests cover the
// song's information, statuses and error texts, cancelling, progress, and calls from several
// threads.
constexpr int kCancelled = MELKORA_ERROR_CANCELLED;

struct Song {
    const char* path;      // under the source folder
    const char* setting;   // a setting the song is rendered with, or null
    const char* value;
};

// NES, FM and RAY songs; tail "auto" (which ends the song well before its
// counted frames), the FM cache off, and a gain after the normalisation.
const Song kSongs[] = {
    {"tests/fixtures/nes_song.mid", nullptr, nullptr}, {"tests/fixtures/fm_song.mid", "fm-cache", "off"},
    {"tests/fixtures/ray_song.ray", nullptr, nullptr}, {"examples/demo.mid", "tail", "auto"},
    {"examples/demo.ray", "gain", "-7.5"},
};

std::string source_path(const char* path) { return std::string(MELKORA_SOURCE_DIR) + "/" + path; }

// Writes "normalize" in both cases, so no test depends on the library's default. The path of the
// song is not read, which lets callers pass Song{} or a null path. The caller frees the result.
melkora_settings* settings_for(const Song& song, bool normalise) {
    melkora_settings* s = melkora_settings_new();
    EXPECT_EQ(melkora_settings_set(s, "normalize", normalise ? "on" : "off"), 0);
    // Song{} has null pointers here, and then only the normalisation is set.
    if (song.setting != nullptr) {
        EXPECT_EQ(melkora_settings_set(s, song.setting, song.value), 0);
    }
    return s;
}

// Null settings are allowed and are handed on as they are. A failed render is reported through
// EXPECT, which does not stop the test by itself.
std::vector<int16_t> one_shot(const std::string& path, const melkora_settings* settings) {
    melkora_song* song = nullptr;
    EXPECT_EQ(melkora_render_file(path.c_str(), settings, &song), MELKORA_OK) << melkora_song_error(song);
    const int16_t* samples = melkora_song_samples(song);
    // The samples belong to the song, so they are copied out before it is freed. A song of 1000
    // frames gives a vector of 2000 values.
    std::vector<int16_t> out(samples, samples + 2 * melkora_song_frames(song));
    melkora_song_free(song);
    return out;
}

// Reads to the end in blocks of sizes taken in turn from `pattern`.
std::vector<int16_t> read_all(melkora_stream* stream, const std::vector<uint64_t>& pattern) {
    std::vector<int16_t> out, block;
    // The pattern starts over when it is used up, and it must not be empty because of the modulo.
    // A size of 0 in it would look like the end of the song.
    for (size_t i = 0;; ++i) {
        const uint64_t want = pattern[i % pattern.size()];
        // Refilled before each read, so a frame that the stream counts as delivered but did not
        // write shows up as 0x5555 in the comparison.
        block.assign(2 * want, 0x5555);
        const uint64_t got = melkora_stream_read(stream, block.data(), want);
        EXPECT_LE(got, want);
        if (got == 0) break;
        out.insert(out.end(), block.begin(), block.begin() + 2 * got);
        // A short block is accepted only as the last one: the next read has to give 0 frames.
        if (got < want) {
            EXPECT_EQ(melkora_stream_read(stream, block.data(), want), 0u);
            break;
        }
    }
    // A failure or a cancel can also cut the reading short, and only the status tells that from
    // the real end.
    EXPECT_EQ(melkora_stream_status(stream), MELKORA_OK) << melkora_stream_error(stream);
    return out;
}

// Gives 64 block sizes from 1 to 9000 frames. The standard fixes the output of mt19937 for a given
// seed, so a failure can be repeated.
std::vector<uint64_t> random_sizes(unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint64_t> sizes;
    for (int i = 0; i < 64; ++i) sizes.push_back(1 + random() % 9000);
    return sizes;
}

class StreamSongs : public testing::TestWithParam<std::tuple<Song, bool>> {};

TEST_P(StreamSongs, ReadsAndSeeksGiveTheOneShotSamples) {
    const auto [song, normalise] = GetParam();
    const std::string path = source_path(song.path);
    melkora_settings* settings = settings_for(song, normalise);
    const std::vector<int16_t> expected = one_shot(path, settings);
    const uint64_t frames = expected.size() / 2;
    // Keeps the unsigned frames - 600 among the seek targets from wrapping round, and gives the
    // blocks below something to divide.
    ASSERT_GT(frames, 5000u);

    // Mixes single frames, powers of two, sizes just beside them and very large blocks, so that
    // block edges fall at many different places in the song.
    const std::vector<std::vector<uint64_t>> patterns = {
        {1, 127, 128, 4096, 3, 1001}, {128}, {4096}, {127}, random_sizes(7), {1 << 20}};
    for (size_t p = 0; p < patterns.size(); ++p) {
        melkora_stream* stream = nullptr;
        ASSERT_EQ(melkora_stream_open_file(path.c_str(), settings, &stream), MELKORA_OK) << melkora_stream_error(stream);
        EXPECT_EQ(melkora_stream_rate(stream), 44100u);
        // Only the first pattern prepares explicitly; the others start with a read, and both ways
        // must give the same samples.
        if (p == 0) {
            EXPECT_EQ(melkora_stream_prepare(stream), MELKORA_OK);
        }
        const std::vector<int16_t> got = read_all(stream, patterns[p]);
        EXPECT_TRUE(got == expected) << "pattern " << p << ": " << got.size() / 2 << " frames of " << frames;
        // Checked after reading to the end, because with tail "auto" the count before that is the
        // counted length and not the rendered one.
        EXPECT_EQ(melkora_stream_frames(stream), frames);
        EXPECT_EQ(melkora_stream_position(stream), frames);
        melkora_stream_free(stream);
    }

    // Seeks forward, back, to 0, to the last frame and past the end, each
    // followed by a read compared with the samples there.
    melkora_stream* stream = nullptr;
    ASSERT_EQ(melkora_stream_open_file(path.c_str(), settings, &stream), MELKORA_OK);
    std::mt19937 random(11);
    // The short blocks come from here: frames - 1 leaves 1 frame to read, frames - 600 leaves 600
    // of the 700 asked for, and frames and frames + 12345 leave none.
    std::vector<uint64_t> targets = {frames / 2, frames / 3, 0, frames - 1, frames, frames + 12345, 17, frames - 600};
    for (int i = 0; i < 6; ++i) targets.push_back(random() % frames);
    std::vector<int16_t> block(2 * 700);
    for (const uint64_t target : targets) {
        ASSERT_EQ(melkora_stream_seek(stream, target), MELKORA_OK) << melkora_stream_error(stream);
        // A seek past the end succeeds and stops at the end, so frames + 12345 must report the
        // position frames and then read 0 frames.
        const uint64_t at = std::min(target, frames);
        EXPECT_EQ(melkora_stream_position(stream), at);
        const uint64_t got = melkora_stream_read(stream, block.data(), 700);
        ASSERT_EQ(got, std::min<uint64_t>(700, frames - at)) << "at " << target;
        EXPECT_TRUE(std::equal(block.begin(), block.begin() + 2 * got, expected.begin() + 2 * at)) << "at " << target;
        EXPECT_EQ(melkora_stream_position(stream), at + got);
    }
    EXPECT_EQ(melkora_stream_frames(stream), frames);
    melkora_stream_free(stream);
    melkora_settings_free(settings);
}

// Combine pairs each of the five songs with normalisation off and on, which makes ten tests.
INSTANTIATE_TEST_SUITE_P(Songs, StreamSongs, testing::Combine(testing::ValuesIn(kSongs), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Song, bool>>& info) {
                             std::string name = std::get<0>(info.param).path;
                             // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the
                             // whole name is kept.
                             name = name.substr(name.rfind('/') + 1);
                             // GoogleTest takes only letters, digits and underscores in these
                             // names: nes_song.mid becomes nes_song_mid_normalised or
                             // nes_song_mid_level. The extension stays in, as it alone tells
                             // demo.mid from demo.ray. The cast is needed because isalnum is
                             // undefined for negative char values.
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name + (std::get<1>(info.param) ? "_normalised" : "_level");
                         });

TEST(Stream, FromMemoryCopiesTheBytes) {
    const std::string path = source_path("tests/fixtures/fm_song.mid");
    const std::vector<int16_t> expected = one_shot(path, nullptr);
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The fixture has to fit into these 65536 bytes; the resize then cuts the vector to what was
    // read.
    std::vector<uint8_t> bytes(1 << 16);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    melkora_stream* stream = nullptr;
    ASSERT_EQ(melkora_stream_open_memory(bytes.data(), bytes.size(), nullptr, &stream), MELKORA_OK);
    // Wipes the caller's bytes while the stream is still unread. A stream that had kept the
    // pointer would now find zeros.
    std::fill(bytes.begin(), bytes.end(), 0);
    EXPECT_TRUE(read_all(stream, {4096}) == expected);
    melkora_song_info info{};
    EXPECT_EQ(melkora_stream_info(stream, &info), MELKORA_OK);
    EXPECT_EQ(info.rate, 44100u);
    melkora_stream_free(stream);
}

// The song's information: the counting pass's, then once the stream has
// reached the end (tail "auto": before the counted end) the render's.
TEST(Stream, InfoAfterTheEndIsTheRenders) {
    const std::string path = source_path("examples/demo.mid");
    melkora_settings* settings = settings_for(Song{nullptr, "tail", "auto"}, false);
    melkora_render* render = nullptr;
    ASSERT_EQ(melkora_render_open_file(path.c_str(), settings, &render), MELKORA_OK);
    // Sized by the counted frames, the upper bound; the run reports in `made` how many it really
    // produced.
    std::vector<int16_t> samples(2 * melkora_render_frames(render));
    uint64_t made = 0;
    ASSERT_EQ(melkora_render_run(render, samples.data(), &made), MELKORA_OK);
    melkora_song_info expected{};
    ASSERT_EQ(melkora_render_info(render, &expected), MELKORA_OK);

    melkora_stream* stream = nullptr;
    ASSERT_EQ(melkora_stream_open_file(path.c_str(), settings, &stream), MELKORA_OK);
    melkora_song_info info{};
    ASSERT_EQ(melkora_stream_info(stream, &info), MELKORA_OK);
    EXPECT_EQ(info.rendered, 0);
    EXPECT_EQ(melkora_stream_frames(stream), expected.frames);   // counted: the end is not known yet
    // The counted end lies behind the real one, so this seek makes the stream find the real end
    // and stop there.
    ASSERT_EQ(melkora_stream_seek(stream, expected.frames), MELKORA_OK);
    EXPECT_EQ(melkora_stream_position(stream), made);
    EXPECT_EQ(melkora_stream_frames(stream), made);
    // Without a song that really ends early, the counted and the rendered length would be equal
    // and the checks above would prove nothing.
    ASSERT_LT(made, expected.frames);
    ASSERT_EQ(melkora_stream_info(stream, &info), MELKORA_OK);
    EXPECT_EQ(info.rendered, 1);
    EXPECT_EQ(info.rendered_frames, expected.rendered_frames);
    // The info keeps the counted length here even after the end is known, while
    // melkora_stream_frames has changed to the rendered one.
    EXPECT_EQ(info.frames, expected.frames);
    EXPECT_EQ(info.rendered_peak_pulse, expected.rendered_peak_pulse);
    EXPECT_EQ(info.rendered_peak_noise, expected.rendered_peak_noise);
    EXPECT_EQ(info.rendered_peak_fm, expected.rendered_peak_fm);
    EXPECT_STREQ(info.module_mode, expected.module_mode);
    EXPECT_STREQ(info.title, expected.title);
    melkora_stream_free(stream);
    melkora_render_free(render);
    melkora_settings_free(settings);
}

TEST(Stream, FailuresGiveTheirStatusesAndTexts) {
    struct Case {
        const char* path;
        const char* setting;   // a positional SAMPLE_RATE, or null
        int status;
        const char* reason;    // a part of the error text
    };
    const Case cases[] = {
        {"tests/fixtures/missing.mid", nullptr, MELKORA_ERROR_SONG_REFUSED, "missing.mid"},
        {"examples/render.c", nullptr, MELKORA_ERROR_SONG_REFUSED, "render.c"},
        {"tests/fixtures/nes_song.mid", "0", MELKORA_ERROR_BAD_SETTING, "SAMPLE_RATE"},
    };
    for (const Case& c : cases) {
        melkora_settings* settings = melkora_settings_new();
        if (c.setting != nullptr) {
            // The rate is the second positional number, so a first one has to be given to reach
            // it.
            const char* numbers[] = {"0", c.setting};
            melkora_settings_set_positional(settings, 2, numbers);
        }
        melkora_stream* stream = nullptr;
        EXPECT_EQ(melkora_stream_open_file(source_path(c.path).c_str(), settings, &stream), c.status) << c.path;
        // A failed open still hands out a stream. It carries the status and the error text, and it
        // has to be freed like any other.
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(melkora_stream_status(stream), c.status);
        EXPECT_NE(std::strstr(melkora_stream_error(stream), c.reason), nullptr) << melkora_stream_error(stream);
        int16_t block[8];
        // The failure sticks: reads give no frames, and seek and prepare return the status of the
        // open again. The block of 8 values has room for the 4 frames asked for.
        EXPECT_EQ(melkora_stream_read(stream, block, 4), 0u);
        EXPECT_EQ(melkora_stream_status(stream), c.status);
        EXPECT_EQ(melkora_stream_seek(stream, 10), c.status);
        EXPECT_EQ(melkora_stream_prepare(stream), c.status);
        melkora_stream_free(stream);
        melkora_settings_free(settings);
    }
    // Bytes in memory: the text names the song as the caller does, "-" unless named.
    const char text[] = "not a song";
    for (const char* name : {static_cast<const char*>(nullptr), "upstream.mid"}) {
        melkora_stream* stream = nullptr;
        const int status = name != nullptr
                               ? melkora_stream_open_named_memory(text, sizeof text, name, nullptr, &stream)
                               : melkora_stream_open_memory(text, sizeof text, nullptr, &stream);
        EXPECT_EQ(status, MELKORA_ERROR_SONG_REFUSED);
        ASSERT_NE(stream, nullptr);
        // The text must begin with the name, so the search is tied to position 0: "-: " for
        // unnamed bytes, "upstream.mid: " for named ones.
        const std::string start = std::string(name != nullptr ? name : "-") + ": ";
        EXPECT_EQ(std::string(melkora_stream_error(stream)).rfind(start, 0), 0u) << melkora_stream_error(stream);
        melkora_stream_free(stream);
    }
    // Null arguments are answered without a crash: no place for the stream is an argument error,
    // and a null stream reads nothing, refuses to seek, has an empty text and can be freed.
    EXPECT_EQ(melkora_stream_open_file("x", nullptr, nullptr), MELKORA_ERROR_ARGUMENT);
    EXPECT_EQ(melkora_stream_read(nullptr, nullptr, 4), 0u);
    EXPECT_NE(melkora_stream_seek(nullptr, 0), MELKORA_OK);
    EXPECT_STREQ(melkora_stream_error(nullptr), "");
    melkora_stream_free(nullptr);
}

// Cancels from the stream's own callbacks, in the level pass and in reading;
// once the callback lets it, the stream goes on from where it was.
TEST(Stream, CancelGivesCancelledAndTheStreamGoesOn) {
    const std::string path = source_path("examples/demo.ray");
    for (const bool normalise : {true, false}) {
        melkora_settings* settings = settings_for(Song{}, normalise);
        const std::vector<int16_t> expected = one_shot(path, settings);
        melkora_stream* stream = nullptr;
        ASSERT_EQ(melkora_stream_open_file(path.c_str(), settings, &stream), MELKORA_OK);
        std::atomic<int> asked{0};
        // fetch_add returns the old count, so the first 20 calls answer 0 and each call from the
        // 21st on answers 1.
        melkora_stream_set_cancel(
            stream, [](void* user) { return static_cast<std::atomic<int>*>(user)->fetch_add(1) >= 20 ? 1 : 0; }, &asked);
        std::vector<int16_t> got;
        std::vector<int16_t> block(2 * 10000);
        if (normalise) {
            // Here the cancel strikes before any read, so `got` stays empty and the position
            // checked below is 0.
            EXPECT_EQ(melkora_stream_prepare(stream), kCancelled);
        } else {
            // The bound of 100 blocks ends the loop even if the cancel never takes effect.
            for (int i = 0; i < 100 && melkora_stream_status(stream) == MELKORA_OK; ++i) {
                const uint64_t n = melkora_stream_read(stream, block.data(), 10000);
                // The block in which the cancel comes may be short, but its frames count as
                // delivered and must be kept.
                got.insert(got.end(), block.begin(), block.begin() + 2 * n);
            }
            EXPECT_GT(got.size(), 0u);
        }
        EXPECT_EQ(melkora_stream_status(stream), kCancelled);
        EXPECT_LT(got.size(), expected.size());
        // The position stands just behind the last delivered frame. That is what lets the reading
        // go on without a gap or a repeat.
        EXPECT_EQ(melkora_stream_position(stream), got.size() / 2);
        EXPECT_NE(std::strstr(melkora_stream_error(stream), "cancelled"), nullptr) << melkora_stream_error(stream);
        // With the callback gone the next read clears the cancelled state; read_all checks at its
        // end that the status is OK again.
        melkora_stream_set_cancel(stream, nullptr, nullptr);
        const std::vector<int16_t> rest = read_all(stream, {4096});
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_TRUE(got == expected) << got.size() / 2 << " frames of " << expected.size() / 2;
        melkora_stream_free(stream);
        melkora_settings_free(settings);
    }
}

// A long FM song, whose snapshots outgrow their budget (every other one goes
// and the interval doubles) while the stream renders it.
TEST(Stream, LongSongThinsItsSnapshots) {
    const std::string path = std::string(MELKORA_CORPUS_DIR) + "/long-songs/LOBET.MID";
    // The corpus may be absent on a machine, so a missing song skips the test instead of failing
    // it.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        GTEST_SKIP() << "skipped: " << path << " is missing";
    }
    melkora_settings* settings = settings_for(Song{}, false);
    const std::vector<int16_t> expected = one_shot(path, settings);
    const uint64_t frames = expected.size() / 2;
    melkora_stream* stream = nullptr;
    ASSERT_EQ(melkora_stream_open_file(path.c_str(), settings, &stream), MELKORA_OK);
    // Reading through to the end comes first, so that the seeks below meet the snapshots as the
    // whole song has left them.
    EXPECT_TRUE(read_all(stream, {4096}) == expected);
    std::mt19937 random(5);
    std::vector<int16_t> block(2 * 3000);
    for (int i = 0; i < 12; ++i) {
        const uint64_t at = random() % frames;
        ASSERT_EQ(melkora_stream_seek(stream, at), MELKORA_OK);
        const uint64_t got = melkora_stream_read(stream, block.data(), 3000);
        ASSERT_EQ(got, std::min<uint64_t>(3000, frames - at));
        EXPECT_TRUE(std::equal(block.begin(), block.begin() + 2 * got, expected.begin() + 2 * at)) << "at " << at;
    }
    melkora_stream_free(stream);
    melkora_settings_free(settings);
}

// The progress callback sees the level pass up to its end.
TEST(Stream, PrepareReportsProgress) {
    melkora_stream* stream = nullptr;
    ASSERT_EQ(melkora_stream_open_file(source_path("examples/demo.ray").c_str(), nullptr, &stream), MELKORA_OK);
    struct Seen {
        uint64_t last = 0, total = 0;
        int calls = 0;
    } seen;
    // A lambda without captures converts to the plain function pointer the call takes, so its
    // state travels through the user pointer. `seen` has to outlive the calls.
    melkora_stream_set_progress(
        stream,
        [](uint64_t done, uint64_t total, void* user) {
            Seen& s = *static_cast<Seen*>(user);
            // Progress may repeat a value but never go back.
            EXPECT_GE(done, s.last);
            s.last = done;
            s.total = total;
            ++s.calls;
            return 0;
        },
        &seen);
    EXPECT_EQ(melkora_stream_prepare(stream), MELKORA_OK);
    // A single call at the end would satisfy the checks on `last` and `total`, so more than one is
    // asked for.
    EXPECT_GT(seen.calls, 1);
    EXPECT_EQ(seen.last, melkora_stream_frames(stream));
    EXPECT_EQ(seen.total, melkora_stream_frames(stream));
    melkora_stream_free(stream);
}

TEST(Stream, TwoStreamsOnTwoThreads) {
    const Song fm{"examples/demo.ray", nullptr, nullptr}, nes{"examples/demo.mid", nullptr, nullptr};
    const std::string fm_path = source_path(fm.path), nes_path = source_path(nes.path);
    melkora_settings* on = settings_for(fm, true);
    melkora_settings* off = settings_for(nes, false);
    const std::vector<int16_t> fm_expected = one_shot(fm_path, on), nes_expected = one_shot(nes_path, off);
    std::vector<int16_t> fm_got, nes_got;
    // Each thread opens, uses and frees its own stream. The result goes out through a pointer
    // because std::thread copies its arguments.
    auto run = [](const std::string& path, const melkora_settings* settings, std::vector<int16_t>* out) {
        melkora_stream* stream = nullptr;
        if (melkora_stream_open_file(path.c_str(), settings, &stream) == MELKORA_OK) {
            // Moves away and back first, so that both threads also seek at the same time; the
            // reading still has to start from frame 0.
            melkora_stream_seek(stream, 100000);
            melkora_stream_seek(stream, 0);
            *out = read_all(stream, {128});
        }
        // Runs after a failed open too, since that may also leave a stream to free.
        melkora_stream_free(stream);
    };
    std::thread a(run, fm_path, on, &fm_got), b(run, nes_path, off, &nes_got);
    // The vectors are compared only after both joins, when neither thread writes to them any more.
    a.join();
    b.join();
    EXPECT_TRUE(fm_got == fm_expected);
    EXPECT_TRUE(nes_got == nes_expected);
    melkora_settings_free(on);
    melkora_settings_free(off);
}

// A player calls its stream from whatever thread it has at the moment: the
// stream's threads are counted against each call's thread, and everything
// it took from the process's thread budget is back once it is freed.
TEST(Stream, CallsFromChangingThreadsGiveTheBudgetBack) {
    const Song song{"examples/demo.ray", nullptr, nullptr};
    const std::string path = source_path(song.path);
    melkora_settings* settings = settings_for(song, true);
    ASSERT_EQ(melkora_settings_set(settings, "threads", "4"), 0);
    const std::vector<int16_t> expected = one_shot(path, settings);
    ThreadBudget& budget = process_thread_budget();
    // Taken after the one-shot render and before the stream is opened, so the comparison at the
    // end covers the stream alone.
    const int32_t spare = budget.spare.load();
    melkora_stream* stream = nullptr;
    ASSERT_EQ(melkora_stream_open_file(path.c_str(), settings, &stream), MELKORA_OK);
    std::vector<int16_t> got(expected.size());
    // Counted in frames: a quarter of the samples is half of the song. With 400000 samples there
    // are 200000 frames, and `half` is 100000.
    const uint64_t half = expected.size() / 4;
    // Each thread is joined at once, so the calls never overlap; only the thread that makes them
    // changes.
    std::thread([&] { EXPECT_EQ(melkora_stream_prepare(stream), MELKORA_OK); }).join();
    std::thread([&] { EXPECT_EQ(melkora_stream_read(stream, got.data(), half), half); }).join();
    EXPECT_EQ(melkora_stream_seek(stream, half / 2), MELKORA_OK);
    EXPECT_EQ(melkora_stream_read(stream, got.data() + half, half / 2), half / 2);
    std::thread([&] {
        // The frames behind the first half. They begin at sample 2 * half, since `half` counts
        // frames and `got` holds samples.
        const uint64_t rest = expected.size() / 2 - half;
        EXPECT_EQ(melkora_stream_read(stream, got.data() + 2 * half, rest), rest);
    }).join();
    melkora_stream_free(stream);
    EXPECT_TRUE(got == expected);
    // Checked only after the free, because the stream may hold threads of the budget for as long
    // as it lives.
    EXPECT_EQ(budget.spare.load(), spare);
    melkora_settings_free(settings);
}

}  // namespace
