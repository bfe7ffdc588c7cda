// A small fixed pool of worker threads for the rendering pass. It is started
// once, before the first block is rendered, and runs batches of independent
// tasks: `pool_run` hands out task numbers 0..count-1 to the workers and the
// calling thread, and returns when every task is done. Nothing is allocated
// per batch; with one thread (or none started) a batch runs on the caller.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

constexpr uint32_t kMaxWorkers = 64;

// task: the task number; worker: 0 for the calling thread, 1..threads-1 for
// the pool's threads (an index for per-thread scratch buffers).
using PoolTask = void (*)(void* context, uint32_t task, uint32_t worker);

struct WorkerPool {
    uint32_t threads = 1;          // calling thread included
    std::thread workers[kMaxWorkers];
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable done;
    uint64_t batch = 0;            // number of the batch being handed out
    PoolTask task = nullptr;
    void* context = nullptr;
    uint32_t count = 0;
    uint32_t next = 0;             // next task number to hand out
    uint32_t unfinished = 0;       // tasks handed out or waiting
    bool stopping = false;
};

// The thread count a setting of 0 stands for: one per core the process may use.
uint32_t default_thread_count();

// Starts threads - 1 workers (threads limited to 1..kMaxWorkers).
void pool_start(WorkerPool& pool, uint32_t threads);
// Runs tasks 0..count-1 and waits for all of them.
void pool_run(WorkerPool& pool, uint32_t count, PoolTask task, void* context);
// Ends and joins the workers; the pool can be started again.
void pool_stop(WorkerPool& pool);
