#include "core/worker_pool.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

// How long the caller watches for the workers' last task of a batch before
// it sleeps. It does not yield meanwhile: on a busy machine a yield hands its
// core to another process for a whole time slice.
constexpr std::chrono::microseconds kCallerWatch{100};

// A batch in which the caller waited this much longer for the workers than
// their tasks would have taken it alone counts as a stall. The count of free
// cores keeps batches off a machine that is plainly full, so what is left is
// a worker held up now and then (a virtual machine's core taken away for a
// moment, a kernel thread): a millisecond beyond, and the backoff stays
// short.
constexpr uint64_t kStallNs = 1'000'000;
// From the second stall not yet forgiven on, the next kAloneBatches << (stalls
// - 2) batches run on the caller alone; every kCleanPerStrike shared batches
// without one forgive one.
constexpr uint32_t kAloneBatches = 16;
constexpr uint32_t kMaxStrikes = 4;
constexpr uint32_t kCleanPerStrike = 64;

uint64_t ns_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<uint64_t>(std::chrono::nanoseconds(to - from).count());
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Watches until ready() holds or `window` is over; returns ready().
template <typename Ready>
bool watch(Ready ready, std::chrono::microseconds window) {
    const auto until = Clock::now() + window;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            relax();
        }
        if (Clock::now() >= until) return ready();
    }
}

#if defined(__linux__)
// The workers sleep on `signal` with the kernel's futex directly, so that a
// batch wakes as many of them as it can use in one call.
void sleep_while(std::atomic<uint32_t>& word, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wake(std::atomic<uint32_t>& word, uint32_t count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// The caller sleeps on `unfinished` through the standard library's wait.
void caller_sleep_while(std::atomic<uint32_t>& word, uint32_t value) { word.wait(value, std::memory_order_seq_cst); }
void wake_caller(std::atomic<uint32_t>& word) { word.notify_one(); }
#elif defined(_WIN32)
// On Windows with WaitOnAddress, for the workers and the caller alike: with
// the standard library's wait on an atomic (which mingw-w64's runtime builds
// over a condition variable) renders on several threads hung under Wine.
void sleep_while(std::atomic<uint32_t>& word, uint32_t value) {
    WaitOnAddress(reinterpret_cast<volatile void*>(&word), &value, sizeof value, INFINITE);
}

void wake(std::atomic<uint32_t>& word, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) WakeByAddressSingle(reinterpret_cast<void*>(&word));
}

void caller_sleep_while(std::atomic<uint32_t>& word, uint32_t value) { sleep_while(word, value); }
void wake_caller(std::atomic<uint32_t>& word) { wake(word, 1); }

// A task's owner waits for the piece running to end.
void owner_sleep_while(std::atomic<TaskState>& state, TaskState value) {
    WaitOnAddress(reinterpret_cast<volatile void*>(&state), &value, sizeof value, INFINITE);
}
void wake_owner(std::atomic<TaskState>& state) { WakeByAddressAll(reinterpret_cast<void*>(&state)); }
#else
// Elsewhere through the standard library's wait on an atomic.
void sleep_while(std::atomic<uint32_t>& word, uint32_t value) { word.wait(value, std::memory_order_seq_cst); }

void wake(std::atomic<uint32_t>& word, uint32_t count) {
    if (count == 1)
        word.notify_one();
    else
        word.notify_all();
}

void caller_sleep_while(std::atomic<uint32_t>& word, uint32_t value) { sleep_while(word, value); }
void wake_caller(std::atomic<uint32_t>& word) { wake(word, 1); }
#endif

#if !defined(_WIN32)
void owner_sleep_while(std::atomic<TaskState>& state, TaskState value) { state.wait(value, std::memory_order_acquire); }
void wake_owner(std::atomic<TaskState>& state) { state.notify_all(); }
#endif

// Claims and runs tasks of batch `number` until none is left. Returns how
// many it ran.
uint32_t drain(WorkerPool& pool, uint32_t number, uint32_t worker) {
    for (uint32_t ran = 0;; ++ran) {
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
            wake_caller(pool.unfinished);
    }
}

// The one table of a background task's life: in state `from`, `event` moves
// it to `to` and does `action`. Any other pair is refused.
enum class TaskAction : uint32_t { kNone, kRaiseStop, kWakeOwner, kLowerStop };
struct TaskTransition {
    TaskState from;
    TaskEvent event;
    TaskState to;
    TaskAction action;
};
constexpr TaskTransition kTaskTransitions[] = {
    {TaskState::kIdle, TaskEvent::kPost, TaskState::kQueued, TaskAction::kNone},
    {TaskState::kQueued, TaskEvent::kStart, TaskState::kRunning, TaskAction::kNone},
    {TaskState::kQueued, TaskEvent::kCancel, TaskState::kIdle, TaskAction::kNone},
    {TaskState::kRunning, TaskEvent::kStop, TaskState::kRunning, TaskAction::kRaiseStop},
    {TaskState::kRunning, TaskEvent::kFinish, TaskState::kEnded, TaskAction::kWakeOwner},
    {TaskState::kEnded, TaskEvent::kCollect, TaskState::kIdle, TaskAction::kLowerStop},
};

// The pool's queue of background tasks: a heap, the one due soonest first.
bool due_later(const BackgroundTask* a, const BackgroundTask* b) { return a->due > b->due; }

// A queued background task for a worker, started; null when none waits.
BackgroundTask* take_task(WorkerPool& pool) {
    if (pool.tasks_waiting.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> hold(pool.tasks_lock);
    if (pool.tasks_queued == 0) return nullptr;
    std::pop_heap(pool.tasks, pool.tasks + pool.tasks_queued, due_later);
    BackgroundTask* task = pool.tasks[--pool.tasks_queued];
    pool.tasks_waiting.store(pool.tasks_queued, std::memory_order_release);
    task_apply(*task, TaskEvent::kStart);   // queued: a cancel takes it out under the same lock
    return task;
}

// Runs a background task piece by piece; between two pieces the worker
// takes its share of a batch that has opened. The pool's stop ends the task
// after its piece.
void run_task(WorkerPool& pool, BackgroundTask& task, uint32_t& seen, uint32_t worker) {
    pool.ahead.fetch_add(1, std::memory_order_seq_cst);
    while (!task_run_pieces(task, 1)) {
        if (pool.stopping.load(std::memory_order_acquire)) task_apply(task, TaskEvent::kStop);
        const uint32_t batch = pool.batch.load(std::memory_order_acquire);
        if (batch != seen) {
            seen = batch;
            drain(pool, seen, worker);
        }
    }
    pool.ahead.fetch_sub(1, std::memory_order_seq_cst);
}

// A place among the workers of batch `number`: false once the batch has as
// many as it asked for (or is over).
bool take_place(WorkerPool& pool, uint32_t number) {
    uint64_t p = pool.places.load(std::memory_order_acquire);
    for (;;) {
        if (static_cast<uint32_t>(p >> 32) != number || static_cast<uint32_t>(p) == 0) return false;
        if (pool.places.compare_exchange_weak(p, p - 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
}

// A background task for the worker, with a thread of the budget to run it
// on; null when none waits or the budget has none spare.
BackgroundTask* take_task_in_budget(WorkerPool& pool) {
    if (pool.tasks_waiting.load(std::memory_order_acquire) == 0) return nullptr;
    if (pool.budget != nullptr && budget_take(*pool.budget, 1) == 0) return nullptr;
    BackgroundTask* task = take_task(pool);
    if (task == nullptr && pool.budget != nullptr) budget_give(*pool.budget, 1);
    return task;
}

// A worker sleeps as soon as it finds no batch and no background task: the
// next batch comes some 15 (NES) to 100 (FM) microseconds after a worker's
// last task, and watching for it costs more processor time than the sleep
// and the wake-up.
void worker_main(WorkerPool* pool, uint32_t worker, uint32_t seen) {
    for (;;) {
        // Read before looking for work: whoever brings work bumps `signal`
        // after making it visible, so a sleep on this value cannot miss it.
        const uint32_t word = pool->signal.load(std::memory_order_seq_cst);
        if (pool->stopping.load(std::memory_order_acquire)) return;
        const uint32_t batch = pool->batch.load(std::memory_order_acquire);
        if (batch != seen) {
            seen = batch;
            if (take_place(*pool, seen)) drain(*pool, seen, worker);
            continue;
        }
        if (BackgroundTask* task = take_task_in_budget(*pool)) {
            run_task(*pool, *task, seen, worker);
            if (pool->budget != nullptr) budget_give(*pool->budget, 1);
            continue;
        }
        // The caller reads `sleepers` after bumping `signal`, so either it
        // sees this worker and may wake it, or the wait sees the new value.
        pool->awake.fetch_sub(1, std::memory_order_seq_cst);
        pool->sleepers.fetch_add(1, std::memory_order_seq_cst);
        while (pool->signal.load(std::memory_order_seq_cst) == word) sleep_while(pool->signal, word);
        pool->sleepers.fetch_sub(1, std::memory_order_seq_cst);
        pool->awake.fetch_add(1, std::memory_order_seq_cst);
    }
}

// Brings work to the workers: wakes up to `count` sleepers.
void signal_workers(WorkerPool& pool, uint32_t count) {
    pool.signal.fetch_add(1, std::memory_order_seq_cst);
    if (count != 0 && pool.sleepers.load(std::memory_order_seq_cst) != 0) wake(pool.signal, count);
}

// Starts workers until `want` threads run (the caller counted), as many as
// can be made: when one cannot, the pool keeps those it has.
void grow(WorkerPool& pool, uint32_t want) {
    const uint32_t seen = pool.batch.load(std::memory_order_relaxed);
    for (uint32_t w = pool.started; w < want; ++w) {
        pool.awake.fetch_add(1, std::memory_order_seq_cst);
        try {
            if (pool.before_spawn != nullptr) pool.before_spawn(w);
            pool.workers[w] = std::thread(worker_main, &pool, w, seen);
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        if (!pool.workers[w].joinable()) {
            pool.awake.fetch_sub(1, std::memory_order_seq_cst);
            pool.threads = w;
            return;
        }
        pool.started = w + 1;
    }
}

// The rate a batch of this work is judged by and teaches; null for an
// unsized batch. (For the pool's const view and its own alike.)
template <typename Pool>
auto rate_of(Pool& pool, const PoolWork& work) -> decltype(&pool.rates[0]) {
    if (work.site == PoolSite::kUnsized || work.units == 0) return nullptr;
    return &pool.rates[static_cast<uint32_t>(work.site)];
}

// Adds a batch's time to its kind's rate; old batches count less and less.
void learn(PoolRate& rate, uint64_t ns, uint64_t units) {
    rate.ns += static_cast<double>(ns);
    rate.units += static_cast<double>(units);
    if (rate.units > 1e7) {
        rate.ns /= 2;
        rate.units /= 2;
    }
}

// How many threads the batch can keep busy for share_ns each, from its
// kind's rate; all of them for an unsized batch, one while the rate is
// unknown.
uint32_t threads_worth(const WorkerPool& pool, const PoolRate* rate, const PoolWork& work) {
    if (pool.start_after_ns == 0) return pool.threads;
    const uint32_t can = std::clamp<uint32_t>(pool.free_cores, 1, pool.threads);
    if (rate == nullptr || pool.share_ns == 0) return can;
    if (rate->units == 0) return 1;
    const double ns = rate->ns / rate->units * static_cast<double>(work.units);
    if (ns < static_cast<double>(pool.min_batch_ns)) return 1;
    const double worth = ns / static_cast<double>(pool.share_ns);
    return worth >= can ? can : std::max<uint32_t>(1, static_cast<uint32_t>(worth));
}

// The kernel's count of runnable threads, this one included: the fourth
// field of /proc/loadavg ("0.52 0.58 0.59 3/467 12345"); 0 when unknown.
uint32_t loadavg_runnable() {
#if !defined(__linux__)
    return 0;
#else
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    const char* p = text;
    for (int field = 0; field < 3; ++field) {
        while (*p != 0 && *p != ' ') ++p;
        while (*p == ' ') ++p;
    }
    uint32_t running = 0;
    for (; *p >= '0' && *p <= '9'; ++p) running = std::min<uint32_t>(running * 10 + static_cast<uint32_t>(*p - '0'), 1u << 20);
    return *p == '/' ? running : 0;
#endif
}

// Brings free_cores up to date when it is older than 10 ms: the cores the
// threads other than this render's leave.
void check_free_cores(WorkerPool& pool) {
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    if (pool.free_checked_ns != 0 && now - pool.free_checked_ns < 10'000'000) return;
    pool.free_checked_ns = now;
    const uint32_t running = pool.runnable_threads != nullptr ? pool.runnable_threads() : loadavg_runnable();
    if (running == 0) {
        pool.free_cores = pool.cores;
        return;
    }
    const uint32_t ours = 1 + pool.awake.load(std::memory_order_relaxed);
    const uint32_t others = running > ours ? running - ours : 0;
    pool.free_cores = others >= pool.cores ? 1 : pool.cores - others;
}

// Before the workers start: runs tasks first.. on the caller until they are
// done or the batches run alone reach start_after_ns. Returns the first task
// not run.
uint32_t run_alone(WorkerPool& pool, uint32_t first, uint32_t count, PoolTask task, void* context) {
    const auto t0 = Clock::now();
    uint64_t spent = 0;
    while (first < count && pool.alone_ns + spent < pool.start_after_ns) {
        task(context, first++, 0);
        spent = ns_between(t0, Clock::now());
    }
    pool.alone_ns += spent;
    return first;
}

// Waits for the workers' tasks of the batch: watching first, then asleep.
void wait_for_workers(WorkerPool& pool) {
    auto finished = [&] { return pool.unfinished.load(std::memory_order_acquire) == 0; };
    if (watch(finished, kCallerWatch)) return;
    pool.caller_asleep.store(true, std::memory_order_seq_cst);
    for (uint32_t left; (left = pool.unfinished.load(std::memory_order_seq_cst)) != 0;)
        caller_sleep_while(pool.unfinished, left);
    pool.caller_asleep.store(false, std::memory_order_relaxed);
}

// Weighs a shared batch: the caller spent own_ns on own_tasks, then waited
// waited_ns for the workers' their_tasks. A wait far beyond what those tasks
// would have taken the caller means a worker was kept off its core, as on a
// machine with more runnable threads than cores; the pool then runs batches
// on the caller alone for a while, longer the more often it happens.
void judge(WorkerPool& pool, uint64_t own_ns, uint32_t own_tasks, uint32_t their_tasks, uint64_t waited_ns) {
    const uint64_t theirs_alone = own_ns / own_tasks * their_tasks;
    if (waited_ns > theirs_alone + kStallNs) {
        pool.strikes = std::min(pool.strikes + 1, kMaxStrikes);
        if (pool.strikes >= 2) pool.alone_batches = kAloneBatches << (pool.strikes - 2);
        pool.clean_batches = 0;
    } else if (pool.strikes != 0 && ++pool.clean_batches == kCleanPerStrike) {
        --pool.strikes;
        pool.clean_batches = 0;
    }
}

// Runs tasks first..count-1 on the caller and the workers.
void share(WorkerPool& pool, uint32_t first, uint32_t count, PoolTask task, void* context, uint32_t use) {
    const uint32_t number = pool.batch.load(std::memory_order_relaxed) + 1;
    // Closed first: a worker still in the last batch may have read the new
    // count, and its claim on the old ticket must then fail.
    pool.ticket.store(uint64_t{number} << 32 | 0xFFFFFFFFu, std::memory_order_relaxed);
    pool.task.store(task, std::memory_order_relaxed);
    pool.context.store(context, std::memory_order_relaxed);
    pool.unfinished.store(count - first, std::memory_order_relaxed);
    pool.count.store(count, std::memory_order_release);
    // Workers that are not on a background task join only as many as `use`
    // allows (those on one take their share between pieces, on the budget's
    // thread they already hold).
    const uint32_t helpers = std::min({count - first, pool.started, use}) - 1;
    pool.places.store(uint64_t{number} << 32 | helpers, std::memory_order_relaxed);
    // The first task is the caller's: callers put the longest first.
    pool.ticket.store(uint64_t{number} << 32 | (first + 1), std::memory_order_release);
    const auto published = Clock::now();
    pool.batch.store(number, std::memory_order_seq_cst);
    // A worker for each task beyond the caller's: those awake and not on a
    // background task take theirs by themselves, sleepers are woken for the
    // rest (those on a background task come after their piece).
    const uint32_t awake = pool.awake.load(std::memory_order_seq_cst);
    const uint32_t ahead = pool.ahead.load(std::memory_order_seq_cst);
    const uint32_t ready = awake > ahead ? awake - ahead : 0;
    signal_workers(pool, helpers > ready ? helpers - ready : 0);

    task(context, first, 0);
    if (pool.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) return;
    const uint32_t own_tasks = 1 + drain(pool, number, 0);
    const auto drained = Clock::now();
    wait_for_workers(pool);
    judge(pool, ns_between(published, drained), own_tasks, count - first - own_tasks, ns_between(drained, Clock::now()));
}

}  // namespace

uint32_t usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<uint32_t>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

uint32_t default_thread_count() { return std::min(usable_cores(), kDefaultThreadsMost); }

void pool_start(WorkerPool& pool, uint32_t threads) {
    pool_stop(pool);
    pool.threads = std::clamp<uint32_t>(threads, 1, kMaxWorkers);
    pool.alone_ns = 0;
    for (PoolRate& rate : pool.rates) rate = PoolRate{};
    pool.cores = usable_cores();
    pool.free_cores = pool.cores;
    pool.free_checked_ns = 0;
    pool.alone_batches = 0;
    pool.strikes = 0;
    pool.clean_batches = 0;
}

uint32_t pool_threads_for(const WorkerPool& pool, uint32_t count, PoolWork work) {
    if (pool.threads <= 1 || count <= 1 || pool.alone_batches != 0) return 1;
    uint32_t use = std::min(threads_worth(pool, rate_of(pool, work), work), count);
    if (pool.budget != nullptr) {
        const int32_t spare = pool.budget->spare.load(std::memory_order_relaxed);
        use = std::min<uint32_t>(use, 1 + static_cast<uint32_t>(std::max(spare, 0)));
    }
    return use;
}

void pool_run(WorkerPool& pool, uint32_t count, PoolTask task, void* context, PoolWork work) {
    if (count == 0) return;
    if (pool.threads > 1 && count > 1) check_free_cores(pool);
    PoolRate* rate = rate_of(pool, work);
    const uint32_t use = pool_threads_for(pool, count, work);
    if (pool.alone_batches != 0 && count > 1) --pool.alone_batches;
    uint32_t first = 0;
    if (use > 1) {
        if (pool.started == 1) {
            const auto t0 = Clock::now();
            first = run_alone(pool, 0, count, task, context);
            if (first == count) {
                if (rate != nullptr) learn(*rate, ns_between(t0, Clock::now()), work.units);
                return;
            }
        }
        // One more worker a batch, as long as the batch has work for it: a
        // render that is soon over makes few. The workers beyond the caller
        // come from the budget, if the pool has one.
        const uint32_t want = std::min({use, count - first, pool.started + 1});
        const uint32_t lent = pool.budget != nullptr ? budget_take(*pool.budget, want - 1) : want - 1;
        if (pool.started < 1 + lent) grow(pool, 1 + lent);
        const uint32_t helpers = std::min(lent, pool.started - 1);
        if (pool.budget != nullptr) budget_give(*pool.budget, lent - helpers);
        if (helpers > 0 && count - first > 1) {
            share(pool, first, count, task, context, pool.budget != nullptr ? 1 + helpers : use);
            if (pool.budget != nullptr) budget_give(*pool.budget, helpers);
            return;
        }
        if (pool.budget != nullptr) budget_give(*pool.budget, helpers);
    }
    const auto t0 = Clock::now();
    const uint32_t from = first;
    for (; first < count; ++first) task(context, first, 0);
    if (rate != nullptr && from == 0) learn(*rate, ns_between(t0, Clock::now()), work.units);
}

void pool_use_budget(WorkerPool& pool, ThreadBudget& budget, bool seat_caller) {
    budget_rise(pool.seat);
    pool.budget = &budget;
    if (seat_caller) pool.seat = budget_sit(budget);
}

void pool_stop(WorkerPool& pool) {
    pool.stopping.store(true, std::memory_order_seq_cst);
    // The sleepers wake, see `stopping` and end.
    pool.signal.fetch_add(1, std::memory_order_seq_cst);
    wake(pool.signal, kMaxWorkers);
    for (uint32_t w = 1; w < kMaxWorkers; ++w)
        if (pool.workers[w].joinable()) pool.workers[w].join();
    pool.threads = 1;
    pool.started = 1;
    pool.awake.store(0, std::memory_order_relaxed);
    pool.stopping.store(false, std::memory_order_relaxed);
    budget_rise(pool.seat);
    pool.budget = nullptr;
}

namespace {

constexpr int32_t kBudgetMost = 1024;

}  // namespace

ThreadBudget& process_thread_budget() {
    static ThreadBudget* const budget = [] {
        auto* b = new ThreadBudget();   // never freed: renders may end after static destruction begins
        const int32_t cores = static_cast<int32_t>(std::min<uint32_t>(usable_cores(), kBudgetMost));
        b->total.store(cores, std::memory_order_relaxed);
        b->spare.store(cores, std::memory_order_relaxed);
        return b;
    }();
    return *budget;
}

void budget_set_total(ThreadBudget& budget, uint32_t threads) {
    const int32_t want = static_cast<int32_t>(std::clamp<uint32_t>(threads, 1, kBudgetMost));
    const int32_t was = budget.total.exchange(want, std::memory_order_acq_rel);
    budget.spare.fetch_add(want - was, std::memory_order_acq_rel);
}

uint32_t budget_take(ThreadBudget& budget, uint32_t want) {
    int32_t spare = budget.spare.load(std::memory_order_relaxed);
    for (;;) {
        if (spare <= 0 || want == 0) return 0;
        const int32_t took = std::min(spare, static_cast<int32_t>(std::min<uint32_t>(want, kBudgetMost)));
        if (budget.spare.compare_exchange_weak(spare, spare - took, std::memory_order_acq_rel, std::memory_order_relaxed))
            return static_cast<uint32_t>(took);
    }
}

void budget_give(ThreadBudget& budget, uint32_t count) {
    if (count != 0) budget.spare.fetch_add(static_cast<int32_t>(count), std::memory_order_acq_rel);
}

BudgetSeat budget_sit(ThreadBudget& budget) {
    budget.spare.fetch_sub(1, std::memory_order_acq_rel);
    return BudgetSeat{&budget};
}

void budget_rise(BudgetSeat& seat) {
    if (seat.budget == nullptr) return;
    budget_give(*seat.budget, 1);
    seat = BudgetSeat{};
}

bool task_apply(BackgroundTask& task, TaskEvent event) {
    for (const TaskTransition& t : kTaskTransitions) {
        if (t.event != event) continue;
        TaskState from = t.from;
        if (!task.state.compare_exchange_strong(from, t.to, std::memory_order_acq_rel)) continue;
        switch (t.action) {
            case TaskAction::kNone: break;
            case TaskAction::kRaiseStop: task.stop.store(true, std::memory_order_relaxed); break;
            case TaskAction::kWakeOwner: wake_owner(task.state); break;
            case TaskAction::kLowerStop: task.stop.store(false, std::memory_order_relaxed); break;
        }
        return true;
    }
    return false;
}

bool task_run_pieces(BackgroundTask& task, uint32_t pieces) {
    for (uint32_t n = 0; pieces == 0 || n < pieces; ++n) {
        if (task.stop.load(std::memory_order_relaxed) || !task.piece(task.context)) {
            task_apply(task, TaskEvent::kFinish);
            return true;
        }
    }
    return false;
}

namespace {

// Queues the task for the workers, with one more worker while more tasks
// wait than workers run (the first with the first task).
bool pool_post(void* self, BackgroundTask& task) {
    WorkerPool& pool = *static_cast<WorkerPool*>(self);
    if (pool.threads <= 1) return false;
    // With none of the budget spare now, a worker could not take it up.
    if (pool.budget != nullptr && pool.budget->spare.load(std::memory_order_relaxed) <= 0) return false;
    if (pool.started < pool.threads && pool.tasks_waiting.load(std::memory_order_relaxed) + 1 > pool.started - 1)
        grow(pool, pool.started + 1);
    if (pool.started <= 1) return false;
    {
        std::lock_guard<std::mutex> hold(pool.tasks_lock);
        if (pool.tasks_queued == kTaskQueue || !task_apply(task, TaskEvent::kPost)) return false;
        pool.tasks[pool.tasks_queued++] = &task;
        std::push_heap(pool.tasks, pool.tasks + pool.tasks_queued, due_later);
        pool.tasks_waiting.store(pool.tasks_queued, std::memory_order_release);
    }
    signal_workers(pool, 1);
    return true;
}

// A queued task out of the queue; a running one stopped and waited for (it
// ends within a piece); an ended one collected.
void pool_take_back(void* self, BackgroundTask& task) {
    WorkerPool& pool = *static_cast<WorkerPool*>(self);
    {
        std::lock_guard<std::mutex> hold(pool.tasks_lock);
        if (task.state.load(std::memory_order_acquire) == TaskState::kQueued) {
            BackgroundTask** at = std::find(pool.tasks, pool.tasks + pool.tasks_queued, &task);
            if (at == pool.tasks + pool.tasks_queued) return;   // queued with another runner
            *at = pool.tasks[--pool.tasks_queued];
            std::make_heap(pool.tasks, pool.tasks + pool.tasks_queued, due_later);
            pool.tasks_waiting.store(pool.tasks_queued, std::memory_order_release);
            task_apply(task, TaskEvent::kCancel);
            return;
        }
    }
    if (task_apply(task, TaskEvent::kStop)) {
        const auto ended = [&] { return task.state.load(std::memory_order_acquire) != TaskState::kRunning; };
        if (!watch(ended, kCallerWatch)) owner_sleep_while(task.state, TaskState::kRunning);
    }
    task_apply(task, TaskEvent::kCollect);
}

}  // namespace

TaskRunner pool_task_runner(WorkerPool& pool) { return TaskRunner{pool_post, pool_take_back, &pool}; }
