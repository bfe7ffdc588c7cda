// The live preview: the player's order, pacing and cut-off through a sink of
// the test's own, and the real ALSA path through a file-over-null device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/alsa_sink.h"
#include "driver/preview.h"
#include "tests/support/alsa_capture.h"
#include "tests/support/program_run.h"
#include "tests/support/smf_builder.h"

namespace {

using namespace std::chrono_literals;

// What the renderer writes at frame i: never silence.
StereoFrame pattern_frame(uint32_t i) {
    return StereoFrame{static_cast<int16_t>(i % 30000 + 1), static_cast<int16_t>(-static_cast<int32_t>(i % 20000) - 1)};
}
// What lies beyond the published count: the player must never send it.
constexpr StereoFrame kPoison{0x5A5A, 0x5A5A};

bool same(StereoFrame a, StereoFrame b) { return a.left == b.left && a.right == b.right; }
bool silent(StereoFrame f) { return f.left == 0 && f.right == 0; }

// A sample area whose whole pages beyond the published count are unreadable,
// so a read there ends the test with a fault; the frames past the count within
// the last readable page hold kPoison, so a read there shows in the output.
class GuardedArea {
public:
    explicit GuardedArea(uint32_t capacity) : capacity_(capacity) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        bytes_ = (static_cast<size_t>(capacity) * sizeof(StereoFrame) + page_ - 1) / page_ * page_;
        if (bytes_ == 0) bytes_ = page_;
        void* map = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        frames_ = map == MAP_FAILED ? nullptr : static_cast<StereoFrame*>(map);
        if (frames_ == nullptr) return;
        for (size_t i = 0; i < bytes_ / sizeof(StereoFrame); ++i) frames_[i] = kPoison;
        guard_from(0);
    }
    ~GuardedArea() {
        if (frames_ != nullptr) munmap(frames_, bytes_);
    }
    GuardedArea(const GuardedArea&) = delete;
    GuardedArea& operator=(const GuardedArea&) = delete;

    const StereoFrame* frames() const { return frames_; }
    const std::atomic<uint32_t>* published() const { return &published_; }

    // Renders frames up to `count` and publishes them, as the renderer does.
    void publish(uint32_t count) {
        guard_from(count);
        for (uint32_t i = published_.load(std::memory_order_relaxed); i < count; ++i) frames_[i] = pattern_frame(i);
        published_.store(count, std::memory_order_release);
    }

private:
    void guard_from(uint32_t count) {
        const size_t open_bytes = (static_cast<size_t>(count) * sizeof(StereoFrame) + page_ - 1) / page_ * page_;
        if (open_bytes > 0) mprotect(frames_, open_bytes, PROT_READ | PROT_WRITE);
        if (open_bytes < bytes_) mprotect(reinterpret_cast<char*>(frames_) + open_bytes, bytes_ - open_bytes, PROT_NONE);
    }

    uint32_t capacity_;
    size_t page_ = 0;
    size_t bytes_ = 0;
    StereoFrame* frames_ = nullptr;
    std::atomic<uint32_t> published_{0};
};

struct SinkWrite {
    uint32_t position;         // frames the sink had received before this write
    uint32_t player_position;  // the player's own count when it wrote
    bool after_stop;           // stop had already been requested
    std::vector<StereoFrame> frames;
};

// Records every call. When gated, each write blocks until the test grants it
// (the device's pace, set by hand) or until stop is requested (a device
// write returns within one chunk).
struct RecordingSink {
    PreviewPlayer* player = nullptr;
    bool gated = true;
    bool open_result = true;
    std::chrono::microseconds write_time{0};  // an ungated write's duration

    std::mutex mutex;
    std::condition_variable changed;
    int opens = 0;
    int closes = 0;
    uint32_t rate = 0;
    bool wrote_after_close = false;
    uint32_t received = 0;
    uint32_t grants = 0;
    std::vector<SinkWrite> writes;

    PcmSink sink() { return PcmSink{this, open, write, drop_and_close}; }

    static bool open(void* context, uint32_t rate) {
        auto& self = *static_cast<RecordingSink*>(context);
        std::lock_guard lock(self.mutex);
        ++self.opens;
        self.rate = rate;
        return self.open_result;
    }
    static void write(void* context, const StereoFrame* frames, uint32_t count) {
        auto& self = *static_cast<RecordingSink*>(context);
        std::unique_lock lock(self.mutex);
        self.writes.push_back(SinkWrite{self.received, self.player->position.load(std::memory_order_acquire),
                                        self.player->stop_requested.load(std::memory_order_acquire),
                                        std::vector<StereoFrame>(frames, frames + count)});
        if (self.closes > 0) self.wrote_after_close = true;
        self.received += count;
        self.changed.notify_all();
        if (!self.gated) {
            lock.unlock();
            std::this_thread::sleep_for(self.write_time);
            return;
        }
        while (self.grants == 0 && !self.player->stop_requested.load(std::memory_order_acquire))
            self.changed.wait_for(lock, 1ms);
        if (self.grants > 0) --self.grants;
    }
    static void drop_and_close(void* context) {
        auto& self = *static_cast<RecordingSink*>(context);
        std::lock_guard lock(self.mutex);
        ++self.closes;
    }

    // Lets one blocked write return.
    void grant() {
        std::lock_guard lock(mutex);
        ++grants;
        changed.notify_all();
    }
    // Waits until `count` writes have arrived; false after a generous timeout.
    bool wait_for_writes(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return writes.size() >= count; });
    }
    size_t write_count() {
        std::lock_guard lock(mutex);
        return writes.size();
    }
};

bool wait_for_position(const PreviewPlayer& player, uint32_t position) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (player.position.load(std::memory_order_acquire) >= position) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Every frame of a write is the rendered frame at its position when it lay
// below `published`, and silence otherwise.
void expect_frames(const SinkWrite& write, uint32_t published) {
    for (uint32_t k = 0; k < write.frames.size(); ++k) {
        const uint32_t i = write.position + k;
        const StereoFrame want = i < published ? pattern_frame(i) : StereoFrame{0, 0};
        ASSERT_TRUE(same(write.frames[k], want)) << "frame " << i << " published " << published;
    }
}

TEST(PreviewPlayer, PlaysPublishedFramesAndSilenceChunkByChunk) {
    constexpr uint32_t kCapacity = 4 * kPreviewChunkFrames + 100;
    // The published count as each chunk is taken, and the chunk the device gets.
    struct Step {
        uint32_t published;
        uint32_t position;
        uint32_t count;
    };
    const Step steps[] = {
        {0, 0, kPreviewChunkFrames},                                          // nothing rendered yet: silence
        {kPreviewChunkFrames + 300, kPreviewChunkFrames, kPreviewChunkFrames},  // rendered part, then silence
        {kPreviewChunkFrames + 300, 2 * kPreviewChunkFrames, kPreviewChunkFrames},  // renderer behind: silence
        {kCapacity, 3 * kPreviewChunkFrames, kPreviewChunkFrames},            // all rendered
        {kCapacity, 4 * kPreviewChunkFrames, 100},                            // the short last chunk
    };
    GuardedArea area(kCapacity);
    ASSERT_NE(area.frames(), nullptr);
    PreviewPlayer player;
    RecordingSink recorder;
    recorder.player = &player;

    for (size_t s = 0; s < std::size(steps); ++s) {
        area.publish(steps[s].published);
        if (s == 0)
            ASSERT_TRUE(start_preview(player, recorder.sink(), area.frames(), kCapacity, 44100, area.published()));
        else
            recorder.grant();
        ASSERT_TRUE(recorder.wait_for_writes(s + 1)) << "step " << s;
        const SinkWrite& write = recorder.writes[s];
        EXPECT_EQ(write.position, steps[s].position);
        EXPECT_EQ(write.player_position, steps[s].position);
        EXPECT_EQ(write.frames.size(), steps[s].count);
        EXPECT_FALSE(write.after_stop);
        expect_frames(write, steps[s].published);
    }
    recorder.grant();
    ASSERT_TRUE(wait_for_position(player, kCapacity));
    // At the area's end the player writes nothing more and the device stays open.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(recorder.write_count(), std::size(steps));
    EXPECT_EQ(recorder.closes, 0);

    stop_preview(player);
    EXPECT_EQ(recorder.opens, 1);
    EXPECT_EQ(recorder.rate, 44100u);
    EXPECT_EQ(recorder.closes, 1);
    EXPECT_EQ(recorder.write_count(), std::size(steps));
}

TEST(PreviewPlayer, StopCutsPlaybackOffMidArea) {
    constexpr uint32_t kCapacity = 10 * kPreviewChunkFrames;
    GuardedArea area(kCapacity);
    ASSERT_NE(area.frames(), nullptr);
    area.publish(kCapacity);
    PreviewPlayer player;
    RecordingSink recorder;
    recorder.player = &player;

    ASSERT_TRUE(start_preview(player, recorder.sink(), area.frames(), kCapacity, 22050, area.published()));
    recorder.grant();
    recorder.grant();
    ASSERT_TRUE(recorder.wait_for_writes(3));
    // The third write is blocked in the device when rendering ends.
    stop_preview(player);
    EXPECT_EQ(recorder.closes, 1);
    EXPECT_FALSE(recorder.wrote_after_close);
    ASSERT_EQ(recorder.write_count(), 3u);
    for (const SinkWrite& write : recorder.writes) {
        EXPECT_FALSE(write.after_stop);
        expect_frames(write, kCapacity);
    }
    EXPECT_EQ(player.position.load(), 3 * kPreviewChunkFrames);
    EXPECT_FALSE(player.thread.joinable());

    // Stopping twice does nothing more.
    stop_preview(player);
    EXPECT_EQ(recorder.closes, 1);
}

TEST(PreviewPlayer, EmptyAreaOpensAndClosesTheDeviceOnly) {
    GuardedArea area(0);
    PreviewPlayer player;
    RecordingSink recorder;
    recorder.player = &player;
    ASSERT_TRUE(start_preview(player, recorder.sink(), area.frames(), 0, 48000, area.published()));
    std::this_thread::sleep_for(20ms);
    stop_preview(player);
    EXPECT_EQ(recorder.opens, 1);
    EXPECT_EQ(recorder.rate, 48000u);
    EXPECT_EQ(recorder.write_count(), 0u);
    EXPECT_EQ(recorder.closes, 1);
}

TEST(PreviewPlayer, DeviceThatCannotBeOpenedStartsNothing) {
    GuardedArea area(3 * kPreviewChunkFrames);
    PreviewPlayer player;
    RecordingSink recorder;
    recorder.player = &player;
    recorder.open_result = false;
    EXPECT_FALSE(start_preview(player, recorder.sink(), area.frames(), 3 * kPreviewChunkFrames, 44100, area.published()));
    EXPECT_FALSE(player.thread.joinable());
    stop_preview(player);
    EXPECT_EQ(recorder.opens, 1);
    EXPECT_EQ(recorder.write_count(), 0u);
    EXPECT_EQ(recorder.closes, 0);
}

// A renderer thread fills the area while the player plays it: under the
// thread sanitizer this shows the two share no frame unsynchronised.
TEST(PreviewPlayer, RendererAndPlayerRunConcurrently) {
    constexpr uint32_t kCapacity = 150 * kPreviewChunkFrames + 77;
    constexpr uint32_t kRenderChunk = 441;
    std::vector<StereoFrame> area(kCapacity, kPoison);
    std::atomic<uint32_t> published{0};
    PreviewPlayer player;
    RecordingSink recorder;
    recorder.player = &player;
    recorder.gated = false;
    recorder.write_time = 300us;

    ASSERT_TRUE(start_preview(player, recorder.sink(), area.data(), kCapacity, 44100, &published));
    std::thread renderer([&] {
        for (uint32_t done = 0; done < kCapacity;) {
            const uint32_t end = std::min(done + kRenderChunk, kCapacity);
            for (uint32_t i = done; i < end; ++i) area[i] = StereoFrame{0, 0};
            for (uint32_t i = done; i < end; ++i) area[i] = pattern_frame(i);
            published.store(end, std::memory_order_release);
            done = end;
            std::this_thread::sleep_for(20us);
        }
    });
    renderer.join();
    ASSERT_TRUE(wait_for_position(player, kCapacity));
    stop_preview(player);

    uint32_t expected_position = 0;
    uint32_t rendered = 0;
    for (const SinkWrite& write : recorder.writes) {
        ASSERT_EQ(write.position, expected_position);
        for (uint32_t k = 0; k < write.frames.size(); ++k) {
            const StereoFrame f = write.frames[k];
            ASSERT_TRUE(silent(f) || same(f, pattern_frame(write.position + k))) << "frame " << write.position + k;
            if (!silent(f)) ++rendered;
        }
        expected_position += static_cast<uint32_t>(write.frames.size());
    }
    EXPECT_EQ(expected_position, kCapacity);
    RecordProperty("rendered_frames_heard", static_cast<int>(rendered));
}

// ---- The real ALSA path, in child processes with a configuration of the test's own.

constexpr int kChildOk = 0;
constexpr int kChildOpenFailed = 10;
constexpr int kChildStuck = 11;

TEST(AlsaSink, FileOverNullPlaysTheAreaAndIsCutOff) {
    if (!MELKORA_HAS_PREVIEW) GTEST_SKIP() << "built without sound device support";
    constexpr uint32_t kCapacity = 20 * kPreviewChunkFrames + 500;
    constexpr uint32_t kPublished = 7 * kPreviewChunkFrames + 123;
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::filesystem::path dir = scratch.path();
    const std::filesystem::path capture = dir / "capture.raw";
    const std::filesystem::path config = write_alsa_config(dir, file_over_null_config(capture));

    const int status = run_in_child(config, [&] {
        std::vector<StereoFrame> area(kCapacity);
        for (uint32_t i = 0; i < kCapacity; ++i) area[i] = i < kPublished ? pattern_frame(i) : kPoison;
        std::atomic<uint32_t> published{kPublished};
        PreviewPlayer player;
        AlsaDevice device;
        if (!start_preview(player, alsa_sink(device), area.data(), kCapacity, 44100, &published)) return kChildOpenFailed;
        // The null device keeps no time, so the player reaches the end at once.
        for (int waited = 0; player.position.load() < kCapacity; ++waited) {
            if (waited == 10000) return kChildStuck;
            std::this_thread::sleep_for(1ms);
        }
        stop_preview(player);
        return kChildOk;
    });
    ASSERT_EQ(status, kChildOk);

    size_t stray = 0;
    const std::vector<StereoFrame> frames = read_capture(capture, &stray);
    EXPECT_EQ(stray, 0u);
    ASSERT_GT(frames.size(), 0u);
    EXPECT_LE(frames.size(), kCapacity);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        const StereoFrame want = i < kPublished ? pattern_frame(i) : StereoFrame{0, 0};
        ASSERT_TRUE(same(frames[i], want)) << "frame " << i;
    }
}

TEST(AlsaSink, OpenWriteDropAndNothingAfterClose) {
    if (!MELKORA_HAS_PREVIEW) GTEST_SKIP() << "built without sound device support";
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::filesystem::path dir = scratch.path();
    const std::filesystem::path capture = dir / "capture.raw";
    const std::filesystem::path config = write_alsa_config(dir, file_over_null_config(capture));
    const std::vector<StereoFrame> sent = [] {
        std::vector<StereoFrame> v(3000);
        for (uint32_t i = 0; i < v.size(); ++i) v[i] = pattern_frame(i);
        return v;
    }();

    const int status = run_in_child(config, [&] {
        AlsaDevice device;
        const PcmSink sink = alsa_sink(device);
        if (!sink.open(sink.context, 48000)) return kChildOpenFailed;
        sink.write(sink.context, sent.data(), 1000);
        sink.write(sink.context, sent.data() + 1000, 2000);
        sink.drop_and_close(sink.context);
        // A write after the device is closed is ignored, and it can be opened again.
        sink.write(sink.context, sent.data(), 100);
        if (!sink.open(sink.context, 48000)) return kChildOpenFailed;
        sink.drop_and_close(sink.context);
        return kChildOk;
    });
    ASSERT_EQ(status, kChildOk);
    const std::vector<StereoFrame> frames = read_capture(capture);
    ASSERT_LE(frames.size(), sent.size());
    for (uint32_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(same(frames[i], sent[i])) << "frame " << i;
}

TEST(AlsaSink, DefaultThatCannotBeOpenedFails) {
    struct Case {
        const char* name;
        const char* config;
        uint32_t rate;
    };
    const Case cases[] = {
        {"no default PCM", "pcm.other { type null }\n", 44100},
        {"a sound card that is not there", "pcm.!default { type hw card 31 device 0 }\n", 44100},
        {"a rate of zero", "pcm.!default { type null }\n", 0},
    };
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::filesystem::path dir = scratch.path();
    for (const Case& c : cases) {
        const std::filesystem::path config = write_alsa_config(dir, c.config);
        const int status = run_in_child(config, [&] {
            AlsaDevice device;
        const PcmSink sink = alsa_sink(device);
            if (!sink.open(sink.context, c.rate)) return kChildOpenFailed;
            sink.drop_and_close(sink.context);
            return kChildOk;
        });
        EXPECT_EQ(status, kChildOpenFailed) << c.name;
    }
}

// ---- End to end: the melkora program with the test's ALSA configuration.

// Reads a FIFO at a steady pace, standing in for a device that keeps time:
// the file plugin's writes block when the FIFO is full, so the player is held
// to the reader's pace while the renderer runs ahead.
class PacedFifoReader {
public:
    PacedFifoReader(std::filesystem::path fifo, std::chrono::microseconds per_chunk)
        : fifo_(std::move(fifo)), per_chunk_(per_chunk), thread_([this] { run(); }) {}
    ~PacedFifoReader() { finish(); }

    // Waits for the writer to close; unblocks the reader first when no writer
    // ever opened the FIFO.
    const std::vector<char>& finish() {
        if (thread_.joinable()) {
            while (!opened_.load()) {
                const int writer = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) close(writer);
                std::this_thread::sleep_for(1ms);
            }
            thread_.join();
        }
        return bytes_;
    }

private:
    static constexpr size_t kChunkBytes = 4 * 1024;
    void run() {
        const int fd = open(fifo_.c_str(), O_RDONLY);
        opened_.store(true);
        if (fd < 0) return;
        char buffer[kChunkBytes];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
            bytes_.insert(bytes_.end(), buffer, buffer + got);
            std::this_thread::sleep_for(per_chunk_ * got / static_cast<ssize_t>(kChunkBytes));
        }
        close(fd);
    }

    std::filesystem::path fifo_;
    std::chrono::microseconds per_chunk_;
    std::vector<char> bytes_;
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

// A quiet NES melody of half-second notes: the normalisation factor is well
// above 1, so a frame played after normalisation would not pass for a
// rendered one.
std::vector<uint8_t> quiet_melody(int note_count) {
    SmfTrack t;
    t.tempo(0, 500000).control(0, 0, 7, 40).program(0, 0, 0);
    const uint8_t notes[] = {60, 64, 67, 72, 67, 64};
    for (int i = 0; i < note_count; ++i) t.note_on(0, 0, notes[i % 6], 60).note_off(480, 0, notes[i % 6]);
    t.end_of_track();
    return smf_file(0, 480, {t});
}

std::vector<StereoFrame> wav_frames(const std::filesystem::path& path) {
    std::vector<StereoFrame> frames = read_capture(path);
    frames.erase(frames.begin(), frames.begin() + std::min<size_t>(frames.size(), 11));  // the 44-byte header
    return frames;
}

// The applied factor, from the printed one: the program prints 32768 / peak
// and scales by 32767 / peak (1 when no factor line is printed).
int32_t applied_factor(const std::string& output) {
    const std::string before = "音量調整で";
    const size_t at = output.find(before);
    if (at == std::string::npos) return 1;
    const double printed = std::strtod(output.c_str() + at + before.size(), nullptr);
    const long long peak = std::llround(32768.0 / printed);
    return peak > 0 ? static_cast<int32_t>(32767 / peak) : 1;
}

const std::vector<std::string> kUtf8Console{"LC_ALL=C.UTF-8"};

ChildOptions alsa_environment(const std::filesystem::path& config) {
    std::vector<std::string> env = kUtf8Console;
    env.push_back("ALSA_CONFIG_PATH=" + config.string());
    return with_env(env);
}

TEST(PreviewProgram, PlaysRenderedFramesOrSilenceAndIsCutOffBeforeNormalisation) {
    if (!MELKORA_HAS_PREVIEW) GTEST_SKIP() << "built without sound device support";
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::filesystem::path dir = scratch.path();
    const std::filesystem::path song = dir / "melody.mid";
    ASSERT_TRUE(write_song_file(song.string(), quiet_melody(480)));
    const std::filesystem::path fifo = dir / "device.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path config = write_alsa_config(dir, file_over_null_config(fifo));

    // About 2.3 times real time at 44100 Hz: slower than the renderer, so
    // rendered frames reach the device, and far short of the song's end by
    // the time rendering is done. The song (four minutes) is long enough
    // that rendering outlasts opening the device.
    PacedFifoReader reader(fifo, 10ms);
    const ChildRun run = run_melkora_program({song.string()}, alsa_environment(config));
    const std::vector<char>& bytes = reader.finish();
    ASSERT_EQ(run.status, 0) << run.out;

    const std::vector<StereoFrame> wav = wav_frames(dir / "melody.mid.wav");
    const int32_t factor = applied_factor(run.out);
    ASSERT_GE(factor, 2) << run.out;
    ASSERT_EQ(bytes.size() % sizeof(StereoFrame), 0u);
    const size_t captured = bytes.size() / sizeof(StereoFrame);
    // Cut off when rendering ended: the device never got to the end of the area.
    EXPECT_LT(captured, wav.size());
    size_t rendered = 0;
    for (size_t i = 0; i < captured; ++i) {
        StereoFrame f;
        std::memcpy(&f, bytes.data() + i * sizeof f, sizeof f);
        if (silent(f)) continue;
        ASSERT_LT(i, wav.size());
        ASSERT_EQ(f.left * factor, wav[i].left) << "frame " << i;
        ASSERT_EQ(f.right * factor, wav[i].right) << "frame " << i;
        ++rendered;
    }
    EXPECT_GT(rendered, 0u) << "no rendered frame reached the device";
    RecordProperty("captured_frames", static_cast<int>(captured));
    RecordProperty("rendered_frames_heard", static_cast<int>(rendered));
}

TEST(PreviewProgram, NoPreviewOpensNoDevice) {
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::filesystem::path dir = scratch.path();
    const std::filesystem::path song = dir / "melody.mid";
    ASSERT_TRUE(write_song_file(song.string(), quiet_melody(4)));
    const std::filesystem::path capture = dir / "capture.raw";
    const std::filesystem::path config = write_alsa_config(dir, file_over_null_config(capture));

    const ChildRun run =
        run_melkora_program({"--no-preview", song.string()}, alsa_environment(config));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_FALSE(std::filesystem::exists(capture));
}

}  // namespace
