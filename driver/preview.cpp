// The preview player: one thread that walks the sample area at the device's
// pace and hands it to the sink chunk by chunk.
#include "driver/preview.h"

#include <algorithm>
#include <exception>

namespace {

// Sends [0, capacity) to the sink. For each chunk [p, p + n) the frames below
// the published count go out as they stand in the area, the rest as silence;
// p advances by n either way, as a device reading the area in real time would.
void play_area(PreviewPlayer& player) {
    StereoFrame partial[kPreviewChunkFrames];
    uint32_t p = 0;
    while (p < player.capacity && !player.stop_requested.load(std::memory_order_acquire)) {
        const uint32_t n = std::min(kPreviewChunkFrames, player.capacity - p);
        uint32_t ready = 0;
        if (player.published != nullptr && player.area != nullptr)
            ready = std::min(player.published->load(std::memory_order_acquire), player.capacity);
        if (ready >= p + n) {
            // The whole chunk is written and stays as it is until the preview stops.
            player.sink.write(player.sink.context, player.area + p, n);
        } else {
            const uint32_t from_area = ready > p ? ready - p : 0;
            std::copy(player.area + p, player.area + p + from_area, partial);
            std::fill(partial + from_area, partial + n, StereoFrame{0, 0});
            player.sink.write(player.sink.context, partial, n);
        }
        p += n;
        player.position.store(p, std::memory_order_release);
    }
    // At the area's end the device has nothing more to play; stop_preview
    // drops what it still holds.
}

}  // namespace

bool start_preview(PreviewPlayer& player, PcmSink sink, const StereoFrame* area, uint32_t capacity, uint32_t rate,
                   const std::atomic<uint32_t>* published) {
    if (player.running) return false;
    if (sink.open == nullptr || sink.write == nullptr || !sink.open(sink.context, rate)) return false;
    player.sink = sink;
    player.area = area;
    player.capacity = area != nullptr ? capacity : 0;
    player.published = published;
    player.stop_requested.store(false, std::memory_order_relaxed);
    player.position.store(0, std::memory_order_relaxed);
    player.running = true;
    // An empty area plays nothing, but the device is still opened and closed.
    if (player.capacity == 0) return true;
    try {
        player.thread = std::thread([&player] { play_area(player); });
    } catch (const std::exception&) {
        // No thread (or no memory for one), no playback: the run does not depend on the preview.
    }
    return true;
}

void stop_preview(PreviewPlayer& player) {
    if (!player.running) return;
    player.stop_requested.store(true, std::memory_order_release);
    if (player.thread.joinable()) player.thread.join();
    if (player.sink.drop_and_close != nullptr) player.sink.drop_and_close(player.sink.context);
    player.running = false;
}
