/*
 * Counts running, waiting and ended songs under one mutex; a waiter retries once the ended count
 * has moved past its snapshot.
 */
#include "core/space_gate.h"

#include <chrono>

void SpaceGate::begin() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
}

void SpaceGate::end() {
    const std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    ++ended_;
    changed_.notify_all();
}

bool SpaceGate::wait_for_room(const StopFlag* stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t seen = ended_;
    ++waiting_;
    bool again = false;
    for (;;) {
        if (ended_ != seen) {
            again = true;
            break;
        }
        // Everyone else waits too (or nobody else runs): nothing will change.
        if (running_ <= waiting_ || stop_flagged(stop)) break;
        // Neither setting `stop` nor another song starting to wait notifies `changed_`, so the
        // timeout gets both rechecked.
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    --waiting_;
    return again;
}
