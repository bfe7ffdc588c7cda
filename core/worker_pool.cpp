#include "core/worker_pool.h"

#include <exception>

#include <sched.h>

#include <algorithm>
#include <chrono>

namespace {

// How long a worker (or the caller waiting for the last task) watches before
// it sleeps.
constexpr std::chrono::microseconds kWatchMicroseconds{300};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Watches until ready() holds or the watch time is over; returns ready().
// Past the first rounds it yields between looks, so that on a machine with
// more runnable threads than cores the watching gives way to the work.
template <typename Ready>
bool watch(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kWatchMicroseconds;
    for (int round = 0;; ++round) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
        if (round >= 16) sched_yield();
    }
}

// Batches in a row without a task after which a worker sleeps at once.
constexpr uint32_t kIdleBatches = 64;

// Claims and runs tasks of batch `number` until none is left. Returns
// whether it ran any.
bool drain(WorkerPool& pool, uint32_t number, uint32_t worker) {
    for (bool ran = false;; ran = true) {
        uint64_t t = pool.ticket.load(std::memory_order_acquire);
        uint32_t claimed;
        for (;;) {
            if (static_cast<uint32_t>(t >> 32) != number) return ran;
            claimed = static_cast<uint32_t>(t);
            if (claimed >= pool.count.load(std::memory_order_acquire)) return ran;
            if (pool.ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                break;
        }
        // The batch cannot end before this task does, so its task and
        // context are still the ones published with it.
        const PoolTask task = pool.task.load(std::memory_order_relaxed);
        void* context = pool.context.load(std::memory_order_relaxed);
        task(context, claimed, worker);
        if (pool.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) pool.unfinished.notify_all();
    }
}

void worker_main(WorkerPool* pool, uint32_t worker, uint32_t seen) {
    uint32_t idle = 0;   // batches in a row without a task
    for (;;) {
        auto news = [&] {
            return pool->batch.load(std::memory_order_acquire) != seen || pool->stopping.load(std::memory_order_acquire);
        };
        if (!(idle < kIdleBatches ? watch(news) : news())) {
            // The caller reads `sleepers` after publishing a batch, so either
            // it sees this worker and may wake it, or the wait sees the batch.
            pool->watchers.fetch_sub(1, std::memory_order_seq_cst);
            pool->sleepers.fetch_add(1, std::memory_order_seq_cst);
            while (pool->batch.load(std::memory_order_seq_cst) == seen &&
                   !pool->stopping.load(std::memory_order_seq_cst))
                pool->batch.wait(seen, std::memory_order_seq_cst);
            pool->sleepers.fetch_sub(1, std::memory_order_seq_cst);
            pool->watchers.fetch_add(1, std::memory_order_seq_cst);
            idle = 0;
        }
        if (pool->stopping.load(std::memory_order_acquire)) return;
        seen = pool->batch.load(std::memory_order_acquire);
        idle = drain(*pool, seen, worker) ? 0 : idle + 1;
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
    const uint32_t seen = pool.batch.load(std::memory_order_relaxed);
    pool.watchers.store(pool.threads - 1, std::memory_order_relaxed);
    // The threads that can be started are used: under a process or memory
    // limit the pool may end with fewer, or with the calling thread alone.
    const uint32_t wanted = pool.threads;
    for (uint32_t w = 1; w < wanted; ++w) {
        try {
            pool.workers[w] = std::thread(worker_main, &pool, w, seen);
        } catch (const std::exception&) {
            pool.watchers.fetch_sub(wanted - w, std::memory_order_relaxed);
            pool.threads = w;
            break;
        }
    }
}

void pool_run(WorkerPool& pool, uint32_t count, PoolTask task, void* context) {
    if (count == 0) return;
    if (pool.threads <= 1 || count == 1) {
        for (uint32_t t = 0; t < count; ++t) task(context, t, 0);
        return;
    }
    const uint32_t number = pool.batch.load(std::memory_order_relaxed) + 1;
    // Closed first: a worker still in the last batch may have read the new
    // count, and its claim on the old ticket must then fail.
    pool.ticket.store(uint64_t{number} << 32 | 0xFFFFFFFFu, std::memory_order_relaxed);
    pool.task.store(task, std::memory_order_relaxed);
    pool.context.store(context, std::memory_order_relaxed);
    pool.unfinished.store(count, std::memory_order_relaxed);
    pool.count.store(count, std::memory_order_release);
    pool.ticket.store(uint64_t{number} << 32, std::memory_order_release);
    pool.batch.store(number, std::memory_order_seq_cst);
    // The caller takes tasks as well, so the sleepers are needed only for
    // more tasks than the watching workers and the caller can take at once.
    if (pool.sleepers.load(std::memory_order_seq_cst) != 0 &&
        count > pool.watchers.load(std::memory_order_relaxed) + 1)
        pool.batch.notify_all();

    drain(pool, number, 0);
    auto finished = [&] { return pool.unfinished.load(std::memory_order_acquire) == 0; };
    if (!watch(finished)) {
        for (uint32_t left; (left = pool.unfinished.load(std::memory_order_acquire)) != 0;)
            pool.unfinished.wait(left, std::memory_order_acquire);
    }
}

void pool_stop(WorkerPool& pool) {
    pool.stopping.store(true, std::memory_order_seq_cst);
    // A new batch number wakes the sleepers; they see `stopping` and end.
    pool.batch.fetch_add(1, std::memory_order_seq_cst);
    pool.batch.notify_all();
    for (uint32_t w = 1; w < kMaxWorkers; ++w)
        if (pool.workers[w].joinable()) pool.workers[w].join();
    pool.threads = 1;
    pool.stopping.store(false, std::memory_order_relaxed);
}
