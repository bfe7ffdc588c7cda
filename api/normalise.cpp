#include "api/normalise.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "api/output_file.h"
#include "core/cr_math.h"
#include "core/worker_pool.h"

namespace {

// The sweeps are cut into chunks of this many frames, which run side by
// side; the stop flag is looked at before each (and the owner is asked
// before each sweep, on the calling thread). The peak is the largest
// of the chunks' peaks and each sample is scaled by itself, so the result
// does not depend on the cut or on the threads.
constexpr uint32_t kSweepFrames = 1u << 16;
constexpr uint32_t kMaxChunks = static_cast<uint32_t>((kMaxOutputFrames + kSweepFrames - 1) / kSweepFrames);

struct Sweep {
    StereoFrame* samples;
    uint32_t frames;
    const StopFlag* stop;
    int32_t factor;
    int32_t peaks[kMaxWorkers];      // by worker
    std::atomic<bool> stopped;
    uint8_t scaled[kMaxChunks];   // by chunk: scaled by this sweep
};

uint32_t chunk_end(const Sweep& s, uint32_t task) { return std::min(s.frames, (task + 1) * kSweepFrames); }

void find_peak(void* context, uint32_t task, uint32_t worker) {
    Sweep& s = *static_cast<Sweep*>(context);
    if (stop_flagged(s.stop)) {
        s.stopped.store(true);
        return;
    }
    const uint32_t first = task * kSweepFrames;
    s.peaks[worker] = frames_peak(s.samples + first, chunk_end(s, task) - first, s.peaks[worker]);
}

void scale(void* context, uint32_t task, uint32_t) {
    Sweep& s = *static_cast<Sweep*>(context);
    if (stop_flagged(s.stop)) {
        s.stopped.store(true);
        return;
    }
    const uint32_t first = task * kSweepFrames;
    scale_frames(s.samples + first, s.samples + first, chunk_end(s, task) - first, s.factor);
    s.scaled[task] = 1;
}

// Back to the rendered level (the products never wrapped, so the quotients
// are exact).
void unscale(void* context, uint32_t task, uint32_t) {
    Sweep& s = *static_cast<Sweep*>(context);
    if (s.scaled[task] == 0) return;
    for (uint32_t i = task * kSweepFrames, end = chunk_end(s, task); i < end; ++i) {
        s.samples[i].left = static_cast<int16_t>(s.samples[i].left / s.factor);
        s.samples[i].right = static_cast<int16_t>(s.samples[i].right / s.factor);
    }
}

}  // namespace

bool normalise_samples(Console& console, StereoFrame* samples, uint32_t frames, const StopFlag* stop, uint32_t threads,
                       bool seat_caller) {
    say(console, "音量調整中...");
    if (frames != 0) {
        const uint32_t tasks = (frames + kSweepFrames - 1) / kSweepFrames;
        struct Pool {
            WorkerPool pool;
            ~Pool() { pool_stop(pool); }
        } threads_of;
        WorkerPool& pool = threads_of.pool;
        if (threads > 1 && tasks > 1) {
            pool_start(pool, std::min(threads, tasks));
            pool_use_budget(pool, process_thread_budget(), seat_caller);
        }
        auto sweep = std::make_unique<Sweep>();
        sweep->samples = samples;
        sweep->frames = frames;
        sweep->stop = stop;
        if (stop_requested(stop)) return false;
        pool_run(pool, tasks, find_peak, sweep.get());
        if (sweep->stopped.load()) return false;
        int32_t peak = 0;
        for (const int32_t p : sweep->peaks) peak = std::max(peak, p);
        if (peak != 0) {
            say(console, "音量調整で%f倍します。\n", static_cast<double>(32768.0f / static_cast<float>(peak)));
            // The printed factor is the real quotient of 32768; the applied one
            // the integer quotient of 32767, so peaks of 16384 and up stay as they are.
            sweep->factor = normalise_factor(peak);
            if (sweep->factor >= 1) {
                if (stop_requested(stop)) return false;
                pool_run(pool, tasks, scale, sweep.get());
                if (sweep->stopped.load()) {
                    pool_run(pool, tasks, unscale, sweep.get());
                    return false;
                }
            }
        }
    }
    say(console, "調整完了。\n");
    return true;
}

int32_t frames_peak(const StereoFrame* frames, uint32_t count, int32_t peak) {
    for (uint32_t i = 0; i < count; ++i) {
        peak = std::max(peak, std::abs(static_cast<int32_t>(frames[i].left)));
        peak = std::max(peak, std::abs(static_cast<int32_t>(frames[i].right)));
    }
    return peak;
}

int32_t normalise_factor(int32_t peak) { return peak != 0 ? 32767 / peak : 0; }

void scale_frames(const StereoFrame* from, StereoFrame* to, uint32_t frames, int32_t factor) {
    for (uint32_t i = 0; i < frames; ++i) {
        to[i].left = static_cast<int16_t>(from[i].left * factor);
        to[i].right = static_cast<int16_t>(from[i].right * factor);
    }
}

void apply_gain(StereoFrame* samples, uint32_t frames, double db) {
    const double factor = cr_exp10(db / 20.0);
    auto scaled = [factor](int16_t v) {
        const double x = std::round(static_cast<double>(v) * factor);
        return static_cast<int16_t>(x > 32767.0 ? 32767.0 : x < -32768.0 ? -32768.0 : x);
    };
    for (uint32_t i = 0; i < frames; ++i) {
        samples[i].left = scaled(samples[i].left);
        samples[i].right = scaled(samples[i].right);
    }
}
