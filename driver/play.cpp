/*
 * Feeds the kept samples to the sound device in chunks, counting the frames handed over in an
 * atomic that the progress thread reads. The counter and the line are locals, so that thread must
 * be joined before returning.
 */
#include "driver/play.h"

#include <atomic>

#include "driver/progress.h"

namespace {

// Frames per write: a stop request is seen within one of these.
constexpr uint32_t kPlayChunkFrames = 2048;

}  // namespace

PlayResult play_finished(AlsaDevice& device, const KeptSamples& samples, uint32_t frames, uint32_t rate,
                         bool progress, const StopFlag& stop) {
    if (!alsa_open(device, rate)) return PlayResult::NoDevice;
    std::atomic<uint32_t> played{0};
    ProgressLine line;
    if (progress) start_progress_line(line, "playing", &played, frames, rate);
    bool stopped = false;
    for (uint32_t at = 0; at < frames;) {
        if (stop.reason.load() != 0) {
            stopped = true;
            break;
        }
        StereoFrame chunk[kPlayChunkFrames];
        // The last chunk is cut to what remains: 5000 frames go out as 2048, 2048 and 904.
        const uint32_t n = read_kept_samples(samples, at, frames - at < kPlayChunkFrames ? frames - at : kPlayChunkFrames, chunk);
        if (n == 0) break;
        alsa_write(device, chunk, n);
        at += n;
        played.store(at, std::memory_order_release);
    }
    // Checked again because a stop may arrive during the last write, after the loop's own check.
    if (stopped || stop.reason.load() != 0) {
        alsa_drop_and_close(device);
        stopped = true;
    } else {
        alsa_drain_and_close(device);
    }
    if (progress) stop_progress_line(line);
    return stopped ? PlayResult::Stopped : PlayResult::Played;
}
