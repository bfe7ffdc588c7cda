// A request to stop a render, set by whoever owns the render (a signal
// handler, a caller's cancel) and polled by the passes between blocks of
// frames and events. The frames rendered before it was seen stay valid.
#pragma once
#include <atomic>

struct StopFlag {
    std::atomic<int> reason{0};   // 0: go on; otherwise why (a signal number, a cancel code)
};

inline bool stop_requested(const StopFlag* stop) {
    return stop != nullptr && stop->reason.load(std::memory_order_relaxed) != 0;
}
