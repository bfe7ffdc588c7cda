// The live preview: plays the output file's sample area on the default sound
// device while the rendering pass fills it, and is cut off (dropped, not
// drained) when rendering ends.
//
// A player thread walks the sample area at the device's pace from frame 0.
// The renderer publishes how many frames it has written (an atomic counter);
// the player sends those frames as they stand and silence for frames not yet
// written, as a device reading the area in real time would hear them. It
// never reads a frame at or past the published count, so the renderer and
// the player never touch the same frame at the same time.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

#include "core/common.h"

// The small device interface the player talks to: the ALSA device in the
// program, a sink of their own in tests.
struct PcmSink {
    void* context;
    // Opens the device for 16-bit stereo at `rate`; false when it cannot.
    bool (*open)(void* context, uint32_t rate);
    // Plays `frames` interleaved frames, blocking at the device's pace.
    void (*write)(void* context, const StereoFrame* frames, uint32_t count);
    // Stops playback at once, discarding what is queued, and closes.
    void (*drop_and_close)(void* context);
};

struct PreviewPlayer {
    PcmSink sink{};
    const StereoFrame* area = nullptr;
    uint32_t capacity = 0;                        // frames in the area
    const std::atomic<uint32_t>* published = nullptr;
    std::atomic<bool> stop_requested{false};
    std::atomic<uint32_t> position{0};            // frames handed to the device so far
    std::thread thread;
    bool running = false;
};

// Frames the player hands to the device per write.
constexpr uint32_t kPreviewChunkFrames = 1024;

// Opens the sink and starts playing the area from its first frame. Returns
// false (and starts nothing) when the device cannot be opened.
bool start_preview(PreviewPlayer& player, PcmSink sink, const StereoFrame* area, uint32_t capacity, uint32_t rate,
                   const std::atomic<uint32_t>* published);

// Stops playback at once and closes the device; afterwards nothing reads the area.
void stop_preview(PreviewPlayer& player);
