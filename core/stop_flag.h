// A request to stop a render, set by whoever owns the render (a signal
// handler, a caller's cancel) and polled by the passes between blocks of
// frames and events. The frames rendered before it was seen stay valid.
#pragma once
#include <atomic>
#include <cstdint>

struct StopFlag {
    std::atomic<int> reason{0};   // 0: go on; otherwise why (a signal number, a cancel code)
    // Asked too at every poll when set, with the frames of the pass so far;
    // a non-zero answer stops the pass. Runs on the polling thread.
    int (*ask)(void* user, uint64_t frames) = nullptr;
    void* user = nullptr;
};

inline bool stop_requested(const StopFlag* stop, uint64_t frames = 0) {
    if (stop == nullptr) return false;
    if (stop->reason.load(std::memory_order_relaxed) != 0) return true;
    return stop->ask != nullptr && stop->ask(stop->user, frames) != 0;
}

// The flag alone, without asking: for worker threads, which must not call
// the owner's function.
inline bool stop_flagged(const StopFlag* stop) {
    return stop != nullptr && stop->reason.load(std::memory_order_relaxed) != 0;
}
