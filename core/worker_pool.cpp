#include "core/worker_pool.h"

#include <sched.h>

#include <algorithm>

namespace {

// Takes tasks of the current batch until none is left; called with the lock held.
void drain(WorkerPool& pool, std::unique_lock<std::mutex>& held, uint32_t worker) {
    while (pool.next < pool.count) {
        const uint32_t t = pool.next++;
        PoolTask task = pool.task;
        void* context = pool.context;
        held.unlock();
        task(context, t, worker);
        held.lock();
        if (--pool.unfinished == 0) pool.done.notify_all();
    }
}

void worker_main(WorkerPool* pool, uint32_t worker) {
    std::unique_lock<std::mutex> held(pool->lock);
    uint64_t seen = pool->batch;
    for (;;) {
        pool->wake.wait(held, [&] { return pool->stopping || pool->batch != seen; });
        if (pool->stopping) return;
        seen = pool->batch;
        drain(*pool, held, worker);
    }
}

}  // namespace

uint32_t default_thread_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<uint32_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

void pool_start(WorkerPool& pool, uint32_t threads) {
    pool_stop(pool);
    pool.threads = std::clamp<uint32_t>(threads, 1, kMaxWorkers);
    pool.stopping = false;
    for (uint32_t w = 1; w < pool.threads; ++w) pool.workers[w] = std::thread(worker_main, &pool, w);
}

void pool_run(WorkerPool& pool, uint32_t count, PoolTask task, void* context) {
    if (count == 0) return;
    if (pool.threads <= 1 || count == 1) {
        for (uint32_t t = 0; t < count; ++t) task(context, t, 0);
        return;
    }
    std::unique_lock<std::mutex> held(pool.lock);
    pool.task = task;
    pool.context = context;
    pool.count = count;
    pool.next = 0;
    pool.unfinished = count;
    ++pool.batch;
    pool.wake.notify_all();
    drain(pool, held, 0);
    pool.done.wait(held, [&] { return pool.unfinished == 0; });
    pool.count = 0;
}

void pool_stop(WorkerPool& pool) {
    {
        std::lock_guard<std::mutex> held(pool.lock);
        pool.stopping = true;
    }
    pool.wake.notify_all();
    for (uint32_t w = 1; w < kMaxWorkers; ++w)
        if (pool.workers[w].joinable()) pool.workers[w].join();
    pool.threads = 1;
    pool.stopping = false;
}
