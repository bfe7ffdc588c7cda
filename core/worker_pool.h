// A small fixed pool of worker threads for the rendering pass. `pool_run`
// hands out task numbers 0..count-1 to the workers and the calling thread and
// returns when every task is done; nothing is allocated per batch.
//
// The threads start lazily: batches run on the calling thread alone until
// they have taken start_after_ns together, so a short render (and the
// fuzzer) never makes a thread. When a thread cannot be made, the pool keeps
// those it has, down to the calling thread alone.
//
// A worker that ran a task in a batch watches for the next one for a few
// tens of microseconds, then sleeps on a futex; the caller wakes sleepers
// only for a batch of more tasks than the watching workers and itself can
// take. The caller takes the first task itself, then any left, then watches
// briefly and sleeps until the workers' last task is done. Tasks are claimed
// from one 64-bit ticket, batch number in the high half and next task number
// in the low half, so a worker that comes late to a batch can never take a
// task of the batch after it.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

constexpr uint32_t kMaxWorkers = 64;

// task: the task number; worker: 0 for the calling thread, 1..threads-1 for
// the pool's threads (an index for per-thread scratch buffers).
using PoolTask = void (*)(void* context, uint32_t task, uint32_t worker);

// The fields each side writes in a batch sit on cache lines of their own, so
// that watching workers do not slow down the ones taking tasks.
struct WorkerPool {
    uint32_t threads = 1;                    // threads batches may use, calling thread included
    uint32_t started = 1;                    // threads running, calling thread included
    // The workers start once the batches of two or more tasks have run this
    // long on the calling thread alone.
    uint64_t start_after_ns = 2'000'000;
    uint64_t alone_ns = 0;
    // Called before each worker thread is made; tests throw from it to stand
    // for a thread that cannot be made.
    void (*before_spawn)(uint32_t worker) = nullptr;
    std::thread workers[kMaxWorkers];
    // Written once per batch by the caller, watched by the workers.
    alignas(64) std::atomic<uint32_t> batch{0};   // low half of the batch number, for watching and sleeping on
    std::atomic<bool> stopping{false};
    std::atomic<PoolTask> task{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<uint32_t> count{0};
    alignas(64) std::atomic<uint64_t> ticket{0};  // batch << 32 | next task number
    alignas(64) std::atomic<uint32_t> unfinished{0};   // tasks of the batch not yet done
    std::atomic<bool> caller_asleep{false};            // the caller sleeps on `unfinished`
    alignas(64) std::atomic<uint32_t> sleepers{0};     // workers asleep or about to sleep on `batch`
    std::atomic<uint32_t> watchers{0};                 // workers not asleep
};

// The thread count a setting of 0 stands for: one per core the process may use.
uint32_t default_thread_count();

// Starts threads - 1 workers (threads limited to 1..kMaxWorkers).
void pool_start(WorkerPool& pool, uint32_t threads);
// Runs tasks 0..count-1 and waits for all of them. One batch at a time: only
// the thread that started the pool calls it.
void pool_run(WorkerPool& pool, uint32_t count, PoolTask task, void* context);
// Ends and joins the workers; the pool can be started again.
void pool_stop(WorkerPool& pool);
