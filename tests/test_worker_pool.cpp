// The worker pool: every task of a batch runs exactly once, worker numbers
// stay below the thread count, batches follow each other, one thread runs
// everything on the caller, sleeping workers are woken, threads start only
// once the batches take long enough, and threads that cannot be made leave
// the pool with those it has. Background tasks run on the same workers, the
// one due soonest first, beside the batches, and can be taken back queued
// (never to run) or running (stopped after a piece). Pools that share a
// thread budget run no more threads together than it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <vector>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "core/worker_pool.h"

namespace {

using namespace std::chrono_literals;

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

// A pool whose workers are joined however the test ends.
struct Pool {
    WorkerPool pool;
    ~Pool() { pool_stop(pool); }
};

void reset(Tally& tally, uint32_t threads) {
    tally.threads = threads;
    tally.caller = std::this_thread::get_id();
    for (auto& r : tally.runs) r = 0;
    tally.bad_worker = 0;
    tally.off_caller = 0;
}

TEST(WorkerPool, EveryTaskOnceInEveryBatch) {
    for (const uint32_t threads : {1u, 2u, 8u}) {
        Pool p;
        WorkerPool& pool = p.pool;
        pool_start(pool, threads);
        pool.start_after_ns = 0;
        for (const uint32_t count : {0u, 1u, 7u, 1000u}) {
            for (int repeat = 0; repeat < 20; ++repeat) {
                Tally tally;
                reset(tally, threads);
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
    }
}

// Batches back to back, fewer tasks than threads (workers arrive late to a
// batch that is already done and must not take a task of the next one), and
// pauses longer than the workers watch, so that they sleep and are woken.
TEST(WorkerPool, ManySmallBatchesAndPauses) {
    Pool p;
    WorkerPool& pool = p.pool;
    pool_start(pool, 8);
    pool.start_after_ns = 0;
    Tally tally;
    reset(tally, 8);
    uint32_t expected[3] = {};
    for (uint32_t batch = 0; batch < 20000; ++batch) {
        const uint32_t count = 1 + batch % 3;
        pool_run(pool, count, count_task, &tally);
        for (uint32_t t = 0; t < count; ++t) ++expected[t];
        if (batch % 5000 == 4999) std::this_thread::sleep_for(5ms);
    }
    for (uint32_t t = 0; t < 3; ++t) EXPECT_EQ(tally.runs[t].load(), expected[t]);
    EXPECT_EQ(tally.runs[3].load(), 0u);
    EXPECT_EQ(tally.bad_worker.load(), 0u);
}

// A batch that only finishes when a worker takes part. Task 0 (the caller's)
// waits until another thread has started a task of the batch; the others
// may hold on for a while, so that the caller has to sleep until the last
// one is done.
struct Rendezvous {
    Tally tally;
    std::thread::id caller;
    std::atomic<bool> helped{false};
    std::atomic<uint32_t> unhelped{0};   // batches in which no worker came
    std::chrono::microseconds hold{0};   // how long the workers' tasks take
};

void rendezvous_task(void* context, uint32_t task, uint32_t worker) {
    Rendezvous& r = *static_cast<Rendezvous*>(context);
    count_task(&r.tally, task, worker);
    if (std::this_thread::get_id() != r.caller) {
        r.helped.store(true);
        std::this_thread::sleep_for(r.hold);
        return;
    }
    if (task != 0) return;
    // A worker that was never woken leaves this waiting; it gives up after
    // seconds, so that a failure does not hang the test.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!r.helped.load())
        if (std::chrono::steady_clock::now() > until) {
            r.unhelped.fetch_add(1);
            return;
        }
}

TEST(WorkerPool, SleepingWorkersAreWokenAndWakeTheCaller) {
    Pool p;
    WorkerPool& pool = p.pool;
    pool_start(pool, 6);
    pool.start_after_ns = 0;
    Rendezvous r;
    r.caller = std::this_thread::get_id();
    std::mt19937 random(7);
    const std::chrono::microseconds pauses[] = {0us, 20us, 300us, 3000us};
    const std::chrono::microseconds holds[] = {0us, 0us, 100us, 2000us};
    for (int round = 0; round < 400; ++round) {
        // After a batch that looked like a stalled worker the pool runs some
        // batches alone; those cannot meet the rendezvous.
        while (pool.alone_batches != 0) pool_run(pool, 2, count_task, &r.tally);
        std::this_thread::sleep_for(pauses[random() % 4]);
        const uint32_t count = 2 + random() % 11;
        reset(r.tally, 6);
        r.helped = false;
        r.hold = holds[random() % 4];
        pool_run(pool, count, rendezvous_task, &r);
        for (uint32_t t = 0; t < count; ++t) ASSERT_EQ(r.tally.runs[t].load(), 1u) << "round " << round;
        ASSERT_EQ(r.tally.runs[count].load(), 0u);
        ASSERT_EQ(r.tally.bad_worker.load(), 0u);
    }
    EXPECT_EQ(r.unhelped.load(), 0u);
}

// Threads start only once the batches have run long enough on the caller
// alone, the batch that crosses the line included, and then one at a time.
void slow_task(void* context, uint32_t task, uint32_t worker) {
    std::this_thread::sleep_for(200us);
    count_task(context, task, worker);
}

TEST(WorkerPool, ThreadsStartOnceTheBatchesTakeLongEnough) {
    Pool p;
    WorkerPool& pool = p.pool;
    pool_start(pool, 4);
    pool.start_after_ns = 100'000'000;
    pool.cores = 4;
    pool.runnable_threads = [] { return 1u; };   // an idle machine, whatever else runs
    Tally tally;
    reset(tally, 4);
    // Well under the 100 ms: everything on the caller.
    for (int batch = 0; batch < 10; ++batch) pool_run(pool, 2, slow_task, &tally);
    EXPECT_EQ(pool.started, 1u);
    EXPECT_EQ(tally.off_caller.load(), 0u);
    // One long batch crosses it: its remaining tasks are shared.
    reset(tally, 4);
    pool_run(pool, 1000, slow_task, &tally);
    for (uint32_t t = 0; t < 1000; ++t) ASSERT_EQ(tally.runs[t].load(), 1u);
    EXPECT_EQ(pool.started, 2u);
    EXPECT_GT(tally.off_caller.load(), 0u);
    // Then one more thread with each batch that has a task for it.
    pool_run(pool, 2, count_task, &tally);
    EXPECT_EQ(pool.started, 2u);
    for (int batch = 0; batch < 5; ++batch) pool_run(pool, 8, count_task, &tally);
    EXPECT_EQ(pool.started, 4u);
}

// A sized batch goes to as many threads as get share_ns of work each, from
// its kind's time per unit; a kind not yet timed runs on the caller, which
// times it.
TEST(WorkerPool, SizedBatchesUseTheThreadsTheirWorkIsWorth) {
    Pool p;
    WorkerPool& pool = p.pool;
    pool_start(pool, 8);
    pool.start_after_ns = 1;
    pool.share_ns = 100'000;
    pool.min_batch_ns = 300'000;
    pool.cores = 8;
    pool.runnable_threads = [] { return 1u; };
    const PoolSite site = PoolSite::kChannelGroups;
    Tally tally;
    reset(tally, 8);
    pool_run(pool, 4, count_task, &tally, PoolWork{site, 100});
    EXPECT_EQ(tally.off_caller.load(), 0u);
    EXPECT_EQ(pool.rates[static_cast<uint32_t>(site)].units, 100);
    EXPECT_EQ(pool.started, 1u);

    pool.rates[static_cast<uint32_t>(site)] = PoolRate{1e6, 1e3};   // 1 us a unit: 100 units a thread
    const struct {
        uint32_t count;
        PoolWork work;
        uint32_t threads;
    } cases[] = {
        {8, {site, 50}, 1},     {8, {site, 250}, 1},       {8, {site, 350}, 3},   {8, {site, 10'000}, 8},
        {2, {site, 10'000}, 2}, {8, {PoolSite::kUnsized, 0}, 8}, {8, {PoolSite::kFmVoices, 10'000}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pool_threads_for(pool, c.count, c.work), c.threads)
            << c.count << " tasks, " << c.work.units << " units";

    // Shared batches start no more threads than the work is worth.
    reset(tally, 8);
    for (int batch = 0; batch < 10; ++batch) pool_run(pool, 8, count_task, &tally, PoolWork{site, 350});
    for (uint32_t t = 0; t < 8; ++t) EXPECT_EQ(tally.runs[t].load(), 10u);
    EXPECT_EQ(pool.started, 3u);
    EXPECT_EQ(tally.bad_worker.load(), 0u);

    // Other work fills all but two cores: no batch gets more than those two;
    // when it fills them all, every batch stays on the caller.
    // The kernel's count holds this thread and the pool's workers awake too.
    static WorkerPool* counted;
    static uint32_t other_threads;
    counted = &pool;
    for (const uint32_t others : {6u, 8u, 40u}) {
        other_threads = others;
        pool.runnable_threads = [] { return 1 + other_threads + counted->awake.load(); };
        pool.free_checked_ns = 0;
        reset(tally, 8);
        pool_run(pool, 8, count_task, &tally, PoolWork{site, 10'000});
        const uint32_t left = others >= 8 ? 1 : 8 - others;
        EXPECT_EQ(pool_threads_for(pool, 8, PoolWork{site, 10'000}), left) << others << " others";
        EXPECT_EQ(pool_threads_for(pool, 8, PoolWork{}), left) << others << " others";
    }
}

// A worker that holds its task far longer than the caller's took: the next
// batches run on the caller alone, then the workers take part again.
void stalling_task(void* context, uint32_t task, uint32_t worker) {
    Tally& t = *static_cast<Tally*>(context);
    if (std::this_thread::get_id() != t.caller)
        std::this_thread::sleep_for(20ms);
    else if (task == 0)
        std::this_thread::sleep_for(1ms);   // time for the workers to take the others
    count_task(context, task, worker);
}

TEST(WorkerPool, StalledWorkersLeaveTheNextBatchesToTheCaller) {
    Pool p;
    WorkerPool& pool = p.pool;
    pool_start(pool, 4);
    pool.start_after_ns = 0;
    Tally tally;
    reset(tally, 4);
    // One stall may be chance; the second in a row is not.
    for (int batch = 0; batch < 100 && pool.alone_batches == 0; ++batch) pool_run(pool, 4, stalling_task, &tally);
    ASSERT_GT(tally.off_caller.load(), 0u);
    ASSERT_GT(pool.alone_batches, 0u);
    reset(tally, 4);
    const uint32_t alone = pool.alone_batches;
    for (uint32_t batch = 0; batch < alone; ++batch) pool_run(pool, 4, count_task, &tally);
    EXPECT_EQ(tally.off_caller.load(), 0u);
    EXPECT_EQ(pool.alone_batches, 0u);
    for (int batch = 0; batch < 10000 && tally.off_caller.load() == 0; ++batch) {
        pool_run(pool, 4, slow_task, &tally);
    }
    EXPECT_GT(tally.off_caller.load(), 0u);
}

// Threads that cannot be made: the pool runs with those it has, down to the
// caller alone, and every task still runs once.
uint32_t fail_from_worker = 0;
bool fail_with_bad_alloc = false;

void failing_spawn(uint32_t worker) {
    if (worker < fail_from_worker) return;
    if (fail_with_bad_alloc) throw std::bad_alloc();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(WorkerPool, ThreadsThatCannotBeMadeLeaveThoseThatCould) {
    struct Case {
        uint32_t fail_from;   // the first worker that cannot be made
        bool bad_alloc;
    };
    for (const Case c : {Case{1, false}, Case{3, false}, Case{2, true}}) {
        SCOPED_TRACE(testing::Message() << "from worker " << c.fail_from << (c.bad_alloc ? ", bad_alloc" : ""));
        fail_from_worker = c.fail_from;
        fail_with_bad_alloc = c.bad_alloc;
        Pool p;
        WorkerPool& pool = p.pool;
        pool_start(pool, 8);
        pool.start_after_ns = 0;
        pool.before_spawn = failing_spawn;
        for (int batch = 0; batch < 50; ++batch) {
            Tally tally;
            reset(tally, c.fail_from);
            pool_run(pool, 1000, count_task, &tally);
            for (uint32_t t = 0; t < 1000; ++t) ASSERT_EQ(tally.runs[t].load(), 1u);
            EXPECT_EQ(tally.bad_worker.load(), 0u);
            if (c.fail_from == 1) {
                EXPECT_EQ(tally.off_caller.load(), 0u);
            }
        }
        EXPECT_EQ(pool.threads, c.fail_from);
        EXPECT_EQ(pool.started, c.fail_from);
    }
}

// A background task that counts its pieces and notes which thread ran them;
// `hold` keeps it on its pieces until released.
struct Errand {
    BackgroundTask task;
    uint32_t id = 0;
    uint32_t pieces_left = 0;
    std::atomic<uint32_t> ran{0};
    std::atomic<bool>* hold = nullptr;
    std::mutex* lock = nullptr;
    std::vector<uint32_t>* order = nullptr;       // ids, as each task's first piece runs
    std::set<std::thread::id>* threads = nullptr;
};

bool errand_piece(void* context) {
    Errand& e = *static_cast<Errand*>(context);
    if (e.ran.fetch_add(1) == 0 && e.order != nullptr) {
        std::lock_guard<std::mutex> hold(*e.lock);
        e.order->push_back(e.id);
        e.threads->insert(std::this_thread::get_id());
    }
    if (e.hold != nullptr && e.hold->load()) {
        std::this_thread::sleep_for(100us);
        return true;
    }
    return --e.pieces_left != 0;
}

void wait_until(const std::function<bool()>& ready) {
    for (int i = 0; i < 20000 && !ready(); ++i) std::this_thread::sleep_for(100us);
    ASSERT_TRUE(ready());
}

// The one table: each event applies only in its state.
TEST(WorkerPool, TaskEventsFollowTheTable) {
    BackgroundTask t;
    EXPECT_FALSE(task_apply(t, TaskEvent::kStart));
    EXPECT_FALSE(task_apply(t, TaskEvent::kCollect));
    EXPECT_TRUE(task_apply(t, TaskEvent::kPost));
    EXPECT_FALSE(task_apply(t, TaskEvent::kPost));
    EXPECT_FALSE(task_apply(t, TaskEvent::kStop));
    EXPECT_TRUE(task_apply(t, TaskEvent::kCancel));
    EXPECT_EQ(t.state.load(), TaskState::kIdle);
    EXPECT_TRUE(task_apply(t, TaskEvent::kPost));
    EXPECT_TRUE(task_apply(t, TaskEvent::kStart));
    EXPECT_FALSE(task_apply(t, TaskEvent::kCancel));
    EXPECT_TRUE(task_apply(t, TaskEvent::kStop));
    EXPECT_TRUE(t.stop.load());
    EXPECT_TRUE(task_apply(t, TaskEvent::kFinish));
    EXPECT_FALSE(task_apply(t, TaskEvent::kStop));
    EXPECT_TRUE(task_apply(t, TaskEvent::kCollect));
    EXPECT_EQ(t.state.load(), TaskState::kIdle);
    EXPECT_FALSE(t.stop.load());
}

// With one worker held on a task, the tasks queued behind it run in the
// order of their due times once it is taken back; one taken back while
// queued never runs; a pool of one thread takes none.
TEST(WorkerPool, BackgroundTasksRunByDueTimeAndCanBeTakenBack) {
    Pool p;
    WorkerPool& pool = p.pool;
    pool_start(pool, 2);
    const TaskRunner runner = pool_task_runner(pool);
    std::atomic<bool> hold{true};
    std::mutex lock;
    std::vector<uint32_t> order;
    std::set<std::thread::id> threads;
    Errand errands[5];
    const uint64_t due[] = {0, 30, 10, 20, 15};
    for (uint32_t k = 0; k < 5; ++k) {
        Errand& e = errands[k];
        e.task.piece = errand_piece;
        e.task.context = &e;
        e.task.due = due[k];
        e.id = k;
        e.pieces_left = 4;
        e.hold = k == 0 ? &hold : nullptr;
        e.lock = &lock;
        e.order = &order;
        e.threads = &threads;
    }
    ASSERT_TRUE(runner.post(runner.self, errands[0].task));
    wait_until([&] { return errands[0].ran.load() > 0; });
    for (uint32_t k = 1; k < 5; ++k) ASSERT_TRUE(runner.post(runner.self, errands[k].task));
    runner.take_back(runner.self, errands[4].task);      // queued: never runs
    EXPECT_EQ(errands[4].task.state.load(), TaskState::kIdle);
    runner.take_back(runner.self, errands[0].task);      // running: stopped after its piece
    EXPECT_EQ(errands[0].task.state.load(), TaskState::kIdle);
    const uint32_t ran = errands[0].ran.load();
    for (uint32_t k = 1; k < 4; ++k)
        wait_until([&] { return errands[k].task.state.load() == TaskState::kEnded; });
    EXPECT_EQ(errands[0].ran.load(), ran);
    EXPECT_EQ(errands[4].ran.load(), 0u);
    for (uint32_t k = 1; k < 4; ++k) {
        EXPECT_EQ(errands[k].ran.load(), 4u);
        EXPECT_TRUE(task_apply(errands[k].task, TaskEvent::kCollect));
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 2, 3, 1}));
    EXPECT_EQ(threads.size(), 1u);                       // the one worker, never another thread
    EXPECT_EQ(pool.started, 2u);

    Pool alone;
    pool_start(alone.pool, 1);
    const TaskRunner none = pool_task_runner(alone.pool);
    EXPECT_FALSE(none.post(none.self, errands[4].task));
    EXPECT_EQ(errands[4].task.state.load(), TaskState::kIdle);
}

// Tasks and batches side by side: every batch task runs once while the
// workers also work through background tasks, and no more threads run than
// the pool was given.
TEST(WorkerPool, BackgroundTasksBesideBatches) {
    Pool p;
    WorkerPool& pool = p.pool;
    pool_start(pool, 4);
    pool.start_after_ns = 0;
    const TaskRunner runner = pool_task_runner(pool);
    std::mutex lock;
    std::vector<uint32_t> order;
    std::set<std::thread::id> threads;
    std::vector<Errand> errands(40);
    for (uint32_t k = 0; k < errands.size(); ++k) {
        Errand& e = errands[k];
        e.task.piece = errand_piece;
        e.task.context = &e;
        e.task.due = k;
        e.id = k;
        e.pieces_left = 50;
        e.lock = &lock;
        e.order = &order;
        e.threads = &threads;
        ASSERT_TRUE(runner.post(runner.self, e.task));
    }
    for (int batch = 0; batch < 200; ++batch) {
        Tally tally;
        reset(tally, 4);
        pool_run(pool, 100, count_task, &tally);
        for (uint32_t t = 0; t < 100; ++t) ASSERT_EQ(tally.runs[t].load(), 1u);
        EXPECT_EQ(tally.bad_worker.load(), 0u);
    }
    for (Errand& e : errands) {
        if (e.id % 2 == 0) {
            runner.take_back(runner.self, e.task);
        } else {
            wait_until([&] { return e.task.state.load() == TaskState::kEnded; });
            EXPECT_EQ(e.ran.load(), 50u);
            EXPECT_TRUE(task_apply(e.task, TaskEvent::kCollect));
        }
        EXPECT_EQ(e.task.state.load(), TaskState::kIdle);
    }
    EXPECT_LE(threads.size(), 3u);   // workers only: the caller runs no background task
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_LE(pool.started, 4u);
}

}  // namespace

namespace {

// Tasks of several pools at once: how many run at the same moment, at most.
struct Overlap {
    std::atomic<uint32_t> now{0};
    std::atomic<uint32_t> most{0};
    std::atomic<uint64_t> off_callers{0};
};

struct OverlapBatch {
    Overlap* overlap;
    Tally tally;
};

void overlapping_task(void* context, uint32_t task, uint32_t worker) {
    OverlapBatch& b = *static_cast<OverlapBatch*>(context);
    const uint32_t running = b.overlap->now.fetch_add(1) + 1;
    uint32_t most = b.overlap->most.load();
    while (running > most && !b.overlap->most.compare_exchange_weak(most, running)) {
    }
    const auto until = std::chrono::steady_clock::now() + 20us;
    while (std::chrono::steady_clock::now() < until) {
    }
    if (std::this_thread::get_id() != b.tally.caller) b.overlap->off_callers.fetch_add(1);
    b.overlap->now.fetch_sub(1);
    count_task(&b.tally, task, worker);
}

}  // namespace

// Every seat holds one thread of the budget, on whichever thread it is
// taken. The pools' callers' seats and their workers together stay within
// the budget, every task runs once, the workers lent go back, and a budget
// made smaller while held leaves nothing to lend until enough is given back.
TEST(WorkerPool, PoolsSharingABudgetStayWithinIt) {
    ThreadBudget budget;
    budget_set_total(budget, 6);
    BudgetSeat outer = budget_sit(budget);
    EXPECT_EQ(budget.spare.load(), 5);
    std::thread([&] {
        BudgetSeat other = budget_sit(budget);
        EXPECT_EQ(budget.spare.load(), 4);
        budget_rise(other);
    }).join();
    budget_rise(outer);
    budget_rise(outer);   // a seat given back is given back once
    EXPECT_EQ(budget.spare.load(), 6);

    Overlap overlap;
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            Pool p;
            pool_start(p.pool, 4);
            p.pool.start_after_ns = 0;
            pool_use_budget(p.pool, budget);
            for (int repeat = 0; repeat < 300; ++repeat) {
                auto batch = std::make_unique<OverlapBatch>();
                batch->overlap = &overlap;
                reset(batch->tally, 4);
                const uint32_t count = 1 + static_cast<uint32_t>(repeat % 9);
                pool_run(p.pool, count, overlapping_task, batch.get());
                for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(batch->tally.runs[i].load(), 1u);
                EXPECT_EQ(batch->tally.bad_worker.load(), 0u);
            }
        });
    for (std::thread& t : callers) t.join();
    EXPECT_LE(overlap.most.load(), 6u);
    EXPECT_GT(overlap.off_callers.load(), 0u);   // the budget lent workers
    EXPECT_EQ(budget.spare.load(), 6);

    BudgetSeat held[3] = {budget_sit(budget), {}, {}};
    std::thread([&] { held[1] = budget_sit(budget); }).join();
    std::thread([&] { held[2] = budget_sit(budget); }).join();
    budget_set_total(budget, 2);
    EXPECT_EQ(budget_take(budget, 4), 0u);
    budget_rise(held[0]);
    budget_rise(held[1]);
    EXPECT_EQ(budget_take(budget, 4), 1u);
    budget_give(budget, 1);
    budget_rise(held[2]);
    EXPECT_EQ(budget.spare.load(), 2);
}
