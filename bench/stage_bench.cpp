// The parts of a render that run on one thread, measured one by one (Google
// Benchmark), so that the next bottleneck shows:
//
//   Events         the timeline's work per event (decoding, dispatch, the
//                  progress line) with chunks of 0 frames, i.e. no rendering
//   ChannelFilter  one channel's filter and mix over a block: a dependency
//                  chain through a division per frame, the floor of a
//                  channel's time however many threads there are; per frame
//                  (the FM path's loop) and as a block
//   ChannelGroup   n channels stepped together on one thread; a block this
//                  long is split in time, and these square-wave sums keep
//                  many guessed segment starts wrong for long, so it shows
//                  the split at its slowest (songs' sums meet sooner)
//   NesBlock       a block of NES voices summed and mixed on one thread
//   SsgFrame       the SSG frame loop with n sounding voices
//   PoolBatch      handing out one batch of empty tasks on the worker pool
//   Normalise      the two sweeps over a rendered song's samples, on one
//                  thread and on one per core
//   KeepOutput     putting a finished three-minute WAV in place, without
//                  (0) and with (1) flushing it and its folder to disk; in
//                  the current folder, so run it where the outputs go
//
//   stage_bench [--benchmark_filter=REGEX] ...
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/settings.h"
#include "core/worker_pool.h"
#include "channel/channel_table.h"
#include "channel/mix.h"
#include "api/normalise.h"
#include "api/output_file.h"
#include "nes/nes_apu.h"
#include "nes/render_nes.h"
#include "opna/fm_apu.h"
#include "opna/render_fm.h"
#include "song/render_song.h"

namespace {

constexpr uint32_t kRate = 44100;

// Sums that keep a channel's filter busy: a pulse-like square of 240 with
// a second voice on top.
std::vector<int16_t> busy_sums(uint32_t count) {
    std::vector<int16_t> sums(count);
    for (uint32_t i = 0; i < count; ++i) sums[i] = static_cast<int16_t>(((i / 50) % 2) * 240 + ((i / 37) % 2) * 120);
    return sums;
}

std::unique_ptr<ChannelTable> fresh_table(SynthKind default_synth) {
    auto table = std::make_unique<ChannelTable>();
    reset_channels(*table, kRate, ChannelSetup{default_synth});
    return table;
}

void ChannelFilterPerFrame(benchmark::State& state) {
    auto table = fresh_table(SynthKind::NesPulse);
    const std::vector<int16_t> sums = busy_sums(kBlockFrames);
    std::vector<StereoFrame> out(kBlockFrames);
    const PanGains gains = pan_gains(table->channels[0]);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBlockFrames; ++i) {
            table->channels[0].frame_sum = sums[i];
            mix_channel_frame(*table, 0, out[i], gains);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlockFrames);
}
BENCHMARK(ChannelFilterPerFrame);

void ChannelFilterBlock(benchmark::State& state) {
    auto table = fresh_table(SynthKind::NesPulse);
    const std::vector<int16_t> sums = busy_sums(kBlockFrames);
    std::vector<StereoFrame> out(kBlockFrames);
    const PanGains gains = pan_gains(table->channels[0]);
    for (auto _ : state) {
        mix_channel_block(*table, 0, sums.data(), kBlockFrames, out.data(), gains);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlockFrames);
}
BENCHMARK(ChannelFilterBlock);

// Items are channel-frames.
void ChannelGroup(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto table = fresh_table(SynthKind::NesPulse);
    const std::vector<int16_t> sums = busy_sums(kBlockFrames + 64);
    std::vector<StereoFrame> out(kBlockFrames);
    ChannelBlock blocks[kMixGroupChannels];
    for (int k = 0; k < n; ++k) blocks[k] = ChannelBlock{k, pan_gains(table->channels[k]), sums.data() + 16 * k};
    for (auto _ : state) {
        mix_channel_group(*table, blocks, n, kBlockFrames, out.data(), MixInto::kAdd);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlockFrames * n);
}
BENCHMARK(ChannelGroup)->DenseRange(1, kMixGroupChannels);

// Pulse voices spread over 8 channels plus a noise voice, all on the calling
// thread. Items are frames.
void NesBlock(benchmark::State& state) {
    auto table = fresh_table(SynthKind::NesPulse);
    auto apu = std::make_unique<NesApu>();
    prepare_nes_apu(*apu, kRate);
    const int voices = static_cast<int>(state.range(0));
    for (int v = 0; v < voices; ++v)
        nes_pulse_note(*apu, static_cast<uint16_t>(v % 8), *table, static_cast<uint8_t>(40 + 5 * v), 100);
    nes_noise_note(*apu, 9, *table, 38, 100);
    std::vector<StereoFrame> out(kBlockFrames);
    for (auto _ : state) {
        render_nes(*apu, kBlockFrames, out.data(), *table, nullptr, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlockFrames);
}
BENCHMARK(NesBlock)->Arg(4)->Arg(16);

// Sustained tone-and-noise voices with the hardware envelope, one channel
// each. Items are frames.
void SsgFrame(benchmark::State& state) {
    auto table = fresh_table(SynthKind::Fm);
    auto fm = std::make_unique<FmApu>();
    prepare_fm_apu(*fm, kRate);
    static const uint8_t record[] = {3, 5, 8, 100, 0, 15, 0, 17};
    const SsgEnvelope envelope{ByteCursor::over(record, sizeof record)};
    const int voices = static_cast<int>(state.range(0));
    for (int v = 0; v < voices; ++v) {
        const uint8_t channel = static_cast<uint8_t>(v % kChannels);
        table->channels[channel].synth_kind = SynthKind::Ssg;
        ssg_note(*fm, channel, *table, &envelope, static_cast<uint8_t>(48 + 3 * v), 15);
    }
    for (auto _ : state) {
        for (int i = 0; i < 256; ++i) render_ssg_frame(*fm, *table);
        benchmark::DoNotOptimize(table->channels[0].frame_sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(SsgFrame)->Arg(1)->Arg(3)->Arg(8);

void put_vlq(std::vector<uint8_t>& out, uint32_t n) {
    uint8_t bytes[5];
    int k = 0;
    bytes[k++] = n & 0x7F;
    while (n >>= 7) bytes[k++] = static_cast<uint8_t>(0x80 | (n & 0x7F));
    while (k > 0) out.push_back(bytes[--k]);
}

// A song of `notes` note ons and offs, one tick apart, after a tempo of 0:
// every chunk has 0 frames, so the rendering pass is the events alone.
std::string event_song(int notes) {
    std::vector<uint8_t> t = {0x00, 0xFF, 0x51, 0x00};
    for (int n = 0; n < notes; ++n) {
        const uint8_t channel = static_cast<uint8_t>(n % 8);
        const uint8_t note = static_cast<uint8_t>(40 + n % 40);
        put_vlq(t, 1);
        t.insert(t.end(), {static_cast<uint8_t>(0x90 | channel), note, 100});
        put_vlq(t, 1);
        t.insert(t.end(), {static_cast<uint8_t>(0x80 | channel), note, 0});
    }
    t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    const uint32_t n = static_cast<uint32_t>(t.size());
    f.insert(f.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)});
    f.insert(f.end(), t.begin(), t.end());
    char name[] = "/tmp/melkora-stage-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return {};
    const bool written = write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
    close(fd);
    return written ? name : std::string{};
}

// Items are events; the progress line goes to /dev/null.
void Events(benchmark::State& state) {
    constexpr int kNotes = 5000;
    const std::string path = event_song(kNotes);
    if (path.empty()) {
        state.SkipWithError("cannot write the song");
        return;
    }
    Console quiet;
    quiet.stream = std::fopen("/dev/null", "w");
    RunSettings settings;
    settings.threads = 1;
    StereoFrame area[1] = {};
    SongPass pass;
    pass.song.path = path.c_str();
    pass.settings = &settings;
    pass.console = &quiet;
    pass.capacity = 1;
    pass.output = area;
    for (auto _ : state) render_song(pass);
    std::fclose(quiet.stream);
    unlink(path.c_str());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (2 * kNotes + 2));
}
BENCHMARK(Events)->Unit(benchmark::kMillisecond);

void empty_task(void*, uint32_t, uint32_t) {}

void PoolBatch(benchmark::State& state) {
    const uint32_t threads = static_cast<uint32_t>(state.range(0));
    WorkerPool pool;
    pool_start(pool, threads);
    pool.start_after_ns = 0;
    for (auto _ : state) pool_run(pool, threads, empty_task, nullptr);
    pool_stop(pool);
}
BENCHMARK(PoolBatch)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->UseRealTime();

// Ten minutes of stereo frames on n threads (0: one per core); items are frames.
void Normalise(benchmark::State& state) {
    const uint32_t threads = state.range(0) != 0 ? static_cast<uint32_t>(state.range(0)) : default_thread_count();
    constexpr uint32_t kFrames = 600 * kRate;
    std::vector<StereoFrame> samples(kFrames);
    std::mt19937 random(1);
    for (StereoFrame& f : samples) f = StereoFrame{static_cast<int16_t>(random() % 2001 - 1000), 0};
    Console quiet;
    quiet.stream = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        // A peak of 1000 would scale by 32: keep the level so every pass does the same work.
        state.PauseTiming();
        samples[0].left = 16384;
        state.ResumeTiming();
        normalise_samples(quiet, samples.data(), kFrames, nullptr, threads);
    }
    std::fclose(quiet.stream);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
}
BENCHMARK(Normalise)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file is made and its samples written outside the timing; what is timed
// is the cut to length, the flushes (with 1) and the rename.
void KeepOutput(benchmark::State& state) {
    constexpr uint32_t kFrames = 180 * kRate;
    const char* const path = "melkora-keep-bench.wav";
    for (auto _ : state) {
        state.PauseTiming();
        OutputFile file;
        int stage = 0;
        if (open_output_file(file, path) != 0 || map_output_file(file, kFrames, &stage) != 0) {
            discard_output_file(file);
            state.SkipWithError("cannot make the output in the current folder");
            break;
        }
        write_wav_header(file, kRate);
        std::memset(file.samples(), 0x11, 4ull * kFrames);
        finish_wav_header(file, kFrames);
        file.sync = state.range(0) != 0;
        state.ResumeTiming();
        keep_output_file(file, kFrames, nullptr);
    }
    unlink(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * kFrames);
}
BENCHMARK(KeepOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
