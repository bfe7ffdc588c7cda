// The worker pool: every task of a batch runs exactly once, worker numbers
// stay below the thread count, batches follow each other, and one thread
// runs everything on the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/worker_pool.h"

namespace {

struct Tally {
    std::atomic<uint32_t> runs[1000];
    std::atomic<uint32_t> bad_worker{0};
    uint32_t threads = 1;
    std::thread::id caller;
    std::atomic<uint32_t> off_caller{0};
};

void count_task(void* context, uint32_t task, uint32_t worker) {
    Tally& t = *static_cast<Tally*>(context);
    t.runs[task].fetch_add(1);
    if (worker >= t.threads) t.bad_worker.fetch_add(1);
    if (std::this_thread::get_id() != t.caller) t.off_caller.fetch_add(1);
}

TEST(WorkerPool, EveryTaskOnceInEveryBatch) {
    for (const uint32_t threads : {1u, 2u, 8u}) {
        WorkerPool pool;
        pool_start(pool, threads);
        for (const uint32_t count : {0u, 1u, 7u, 1000u}) {
            for (int repeat = 0; repeat < 20; ++repeat) {
                Tally tally;
                tally.threads = threads;
                tally.caller = std::this_thread::get_id();
                for (auto& r : tally.runs) r = 0;
                pool_run(pool, count, count_task, &tally);
                for (uint32_t i = 0; i < 1000; ++i) {
                    ASSERT_EQ(tally.runs[i].load(), i < count ? 1u : 0u) << threads;
                }
                EXPECT_EQ(tally.bad_worker.load(), 0u);
                if (threads == 1) {
                    EXPECT_EQ(tally.off_caller.load(), 0u);
                }
            }
        }
        pool_stop(pool);
    }
}

// Batches back to back, fewer tasks than threads (workers arrive late to a
// batch that is already done and must not take a task of the next one), and
// pauses longer than the workers watch, so that they sleep and are woken.
TEST(WorkerPool, ManySmallBatchesAndPauses) {
    WorkerPool pool;
    pool_start(pool, 8);
    Tally tally;
    tally.threads = 8;
    tally.caller = std::this_thread::get_id();
    for (auto& r : tally.runs) r = 0;
    uint32_t expected[3] = {};
    for (uint32_t batch = 0; batch < 20000; ++batch) {
        const uint32_t count = 1 + batch % 3;
        pool_run(pool, count, count_task, &tally);
        for (uint32_t t = 0; t < count; ++t) ++expected[t];
        if (batch % 5000 == 4999) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (uint32_t t = 0; t < 3; ++t) EXPECT_EQ(tally.runs[t].load(), expected[t]);
    EXPECT_EQ(tally.runs[3].load(), 0u);
    EXPECT_EQ(tally.bad_worker.load(), 0u);
    pool_stop(pool);
}

}  // namespace
