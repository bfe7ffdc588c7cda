#include "core/worker_pool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that has run a task watches for the next batch before it
// sleeps, and how long the caller watches for the last task of a batch. A
// batch of a render follows the last within tens of microseconds when the
// song is busy; past that, sleeping costs less than the watching burns.
constexpr std::chrono::microseconds kWorkerWatch{30};
constexpr std::chrono::microseconds kCallerWatch{30};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Watches until ready() holds or `window` is over; returns ready(). Past the
// first rounds it yields between looks, so that on a machine with more
// runnable threads than cores the watching gives way to the work.
template <typename Ready>
bool watch(Ready ready, std::chrono::microseconds window) {
    if (window.count() == 0) return ready();
    const auto until = Clock::now() + window;
    for (int round = 0;; ++round) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            relax();
        }
        if (Clock::now() >= until) return ready();
        if (round >= 16) sched_yield();
    }
}

// The sleepers wait on `batch` with the kernel's futex directly, so that a
// batch wakes as many as it can use in one call.
void sleep_while(std::atomic<uint32_t>& word, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wake(std::atomic<uint32_t>& word, uint32_t count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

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
        // The caller reads `unfinished` after saying it sleeps, so either
        // this sees it asleep and wakes it, or it sees the count at zero.
        if (pool.unfinished.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            pool.caller_asleep.load(std::memory_order_seq_cst))
            pool.unfinished.notify_one();
    }
}

void worker_main(WorkerPool* pool, uint32_t worker, uint32_t seen) {
    bool ran = true;   // in the last batch it looked at
    for (;;) {
        auto news = [&] {
            return pool->batch.load(std::memory_order_acquire) != seen || pool->stopping.load(std::memory_order_acquire);
        };
        if (!watch(news, ran ? kWorkerWatch : std::chrono::microseconds{0})) {
            // The caller reads `sleepers` after publishing a batch, so either
            // it sees this worker and may wake it, or the wait sees the batch.
            pool->watchers.fetch_sub(1, std::memory_order_seq_cst);
            pool->sleepers.fetch_add(1, std::memory_order_seq_cst);
            while (pool->batch.load(std::memory_order_seq_cst) == seen &&
                   !pool->stopping.load(std::memory_order_seq_cst))
                sleep_while(pool->batch, seen);
            pool->sleepers.fetch_sub(1, std::memory_order_seq_cst);
            pool->watchers.fetch_add(1, std::memory_order_seq_cst);
        }
        if (pool->stopping.load(std::memory_order_acquire)) return;
        seen = pool->batch.load(std::memory_order_acquire);
        ran = drain(*pool, seen, worker);
    }
}

// Starts workers until `want` threads run (the caller counted), as many as
// can be made: when one cannot, the pool keeps those it has.
void grow(WorkerPool& pool, uint32_t want) {
    const uint32_t seen = pool.batch.load(std::memory_order_relaxed);
    for (uint32_t w = pool.started; w < want; ++w) {
        pool.watchers.fetch_add(1, std::memory_order_seq_cst);
        try {
            if (pool.before_spawn != nullptr) pool.before_spawn(w);
            pool.workers[w] = std::thread(worker_main, &pool, w, seen);
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        if (!pool.workers[w].joinable()) {
            pool.watchers.fetch_sub(1, std::memory_order_seq_cst);
            pool.threads = w;
            return;
        }
        pool.started = w + 1;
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
    pool.alone_ns = 0;
}

namespace {

// Before the workers start: runs tasks first.. on the caller until they are
// done or the batches run alone reach start_after_ns. Returns the first task
// not run.
uint32_t run_alone(WorkerPool& pool, uint32_t first, uint32_t count, PoolTask task, void* context) {
    const auto t0 = Clock::now();
    uint64_t spent = 0;
    while (first < count && pool.alone_ns + spent < pool.start_after_ns) {
        task(context, first++, 0);
        spent = static_cast<uint64_t>(std::chrono::nanoseconds(Clock::now() - t0).count());
    }
    pool.alone_ns += spent;
    return first;
}

// Runs tasks first..count-1 on the caller and the workers.
void share(WorkerPool& pool, uint32_t first, uint32_t count, PoolTask task, void* context) {
    const uint32_t number = pool.batch.load(std::memory_order_relaxed) + 1;
    // Closed first: a worker still in the last batch may have read the new
    // count, and its claim on the old ticket must then fail.
    pool.ticket.store(uint64_t{number} << 32 | 0xFFFFFFFFu, std::memory_order_relaxed);
    pool.task.store(task, std::memory_order_relaxed);
    pool.context.store(context, std::memory_order_relaxed);
    pool.unfinished.store(count - first, std::memory_order_relaxed);
    pool.count.store(count, std::memory_order_release);
    // The first task is the caller's: callers put the longest first.
    pool.ticket.store(uint64_t{number} << 32 | (first + 1), std::memory_order_release);
    pool.batch.store(number, std::memory_order_seq_cst);
    // The watching workers take tasks by themselves; sleepers are woken for
    // the tasks beyond them and the caller.
    const uint32_t helpers = std::min(count - first, pool.started) - 1;
    const uint32_t watching = pool.watchers.load(std::memory_order_seq_cst);
    if (helpers > watching && pool.sleepers.load(std::memory_order_seq_cst) != 0) wake(pool.batch, helpers - watching);

    task(context, first, 0);
    if (pool.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) return;
    drain(pool, number, 0);
    auto finished = [&] { return pool.unfinished.load(std::memory_order_acquire) == 0; };
    if (watch(finished, kCallerWatch)) return;
    pool.caller_asleep.store(true, std::memory_order_seq_cst);
    for (uint32_t left; (left = pool.unfinished.load(std::memory_order_seq_cst)) != 0;)
        pool.unfinished.wait(left, std::memory_order_seq_cst);
    pool.caller_asleep.store(false, std::memory_order_relaxed);
}

}  // namespace

void pool_run(WorkerPool& pool, uint32_t count, PoolTask task, void* context) {
    uint32_t first = 0;
    if (pool.threads > 1 && count > 1) {
        if (pool.started == 1) first = run_alone(pool, first, count, task, context);
        const uint32_t want = std::min(count - first, pool.threads);
        if (pool.started < want && pool.alone_ns >= pool.start_after_ns) grow(pool, want);
        if (pool.started > 1 && count - first > 1) {
            share(pool, first, count, task, context);
            return;
        }
    }
    for (; first < count; ++first) task(context, first, 0);
}

void pool_stop(WorkerPool& pool) {
    pool.stopping.store(true, std::memory_order_seq_cst);
    // A new batch number wakes the sleepers; they see `stopping` and end.
    pool.batch.fetch_add(1, std::memory_order_seq_cst);
    wake(pool.batch, kMaxWorkers);
    for (uint32_t w = 1; w < kMaxWorkers; ++w)
        if (pool.workers[w].joinable()) pool.workers[w].join();
    pool.threads = 1;
    pool.started = 1;
    pool.watchers.store(0, std::memory_order_relaxed);
    pool.stopping.store(false, std::memory_order_relaxed);
}
