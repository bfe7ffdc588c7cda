// Songs that run side by side and each reserve their output's space up
// front: one that finds the disk full waits for another to end its run
// (which may free space, or not need more) and tries again, so that a disk
// that holds some of the outputs gets those, as running them one at a time
// would. The last song that is not waiting fails instead of waiting.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/stop_flag.h"

class SpaceGate {
public:
    void begin();
    void end();
    // Called by a running song whose reservation failed (with its space
    // given back). True when it is worth trying again: another song ended
    // while it waited. False when no other song is running and not waiting
    // itself, or `stop` is set.
    bool wait_for_room(const StopFlag* stop);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t running_ = 0;
    uint32_t waiting_ = 0;
    uint64_t ended_ = 0;
};
