// A small pool of worker threads for the rendering pass. It runs batches of
// independent tasks: `pool_run` hands out task numbers 0..count-1 to the
// calling thread and the workers, and returns when every task is done.
// Nothing is allocated per batch; with one thread a batch runs on the caller.
//
// The batches of a render are small (a block of a few thousand frames, tens
// to hundreds of microseconds of work) and come every few dozen microseconds.
// A batch is shared only when its work pays for waking threads: a worker
// woken from its futex takes some tens of microseconds to reach its task,
// so a batch goes to as many threads as get `share_ns` of work each, as its
// caller's PoolWork and the time that kind of work took on the caller
// alone say; a smaller one runs on the caller. Threads are made only when
// they can pay off: `pool_start` makes none, and the workers start once the
// batches worth sharing have run `start_after_ns` on the caller alone (a
// short song, or the fuzzer's, never makes any), then one more with each
// batch that has work for it. A thread that cannot be made
// (std::system_error or std::bad_alloc) ends the growing: the pool runs
// with those it has, down to the caller alone.
//
// A worker sleeps on a futex as soon as it finds no task: the next batch
// comes some 15 to 100 microseconds later, and watching for it costs more
// processor time than the sleep and the wake-up. The caller wakes one
// sleeper for each task beyond its own and those of the workers awake and
// not on a background task. It
// runs the first task itself (callers put the longest first), then takes
// tasks with the workers, then watches for their last one for up to a
// millisecond before it sleeps too. Tasks are claimed from one 64-bit
// ticket, batch number in the high half and next task number in the low
// half, so a worker that comes late to a batch can never take a task of the
// batch after it.
//
// On a busy machine a woken worker may wait for a core, and the batch with
// it: a batch is shared only with as many threads as there are cores that
// the machine's other runnable threads leave free. Where that count misses
// (a worker kept off its core all the same), the caller weighs each batch
// it shared, below.
//
// On a machine with more runnable threads than cores a worker can be kept
// off its core for a time slice while the caller waits for its task. The
// caller weighs each batch it shared: after repeated waits far beyond what
// the workers' tasks would have taken it alone, the next batches run on the
// caller alone, more of them each time.
//
// Between batches the workers run background tasks (below): work an owner
// wants done ahead of time, one piece at a time and the one due soonest
// first. A worker finishes the piece it is on, then takes its share of any
// batch that has opened, so a batch waits at most one piece for it. The
// workers are the same threads either way: a render never runs more threads
// than `threads`.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

constexpr uint32_t kMaxWorkers = 64;

// task: the task number; worker: 0 for the calling thread, 1..threads-1 for
// the pool's threads (an index for per-thread scratch buffers).
using PoolTask = void (*)(void* context, uint32_t task, uint32_t worker);

// What a batch's tasks are, for the pool's estimate of their time: the kind
// of work (each kind keeps its own time per unit, learnt from the batches the
// caller runs alone) and its size in that kind's units (frames times
// channels or voices, say). A batch is shared only with as many threads as
// get `share_ns` of work each; with kUnsized (units 0) it is shared with all.
enum class PoolSite : uint32_t { kUnsized, kChannelGroups, kFmChannelGroups, kFmVoices, kCount };
struct PoolWork {
    PoolSite site = PoolSite::kUnsized;
    uint64_t units = 0;
};

// A kind of work's time per unit: the batches' nanoseconds and units, both
// halved as they grow so that the rate follows the song.
struct PoolRate {
    double ns = 0;
    double units = 0;
};

// ---- Background tasks --------------------------------------------------------
//
// A background task is owned by whoever posts it; a runner (the pool's
// workers, or a test's runner) runs it a piece at a time until a piece says
// nothing is left or the owner asks it to stop. The owner may take it back at
// any time: a task not started never runs, a running one ends after its
// current piece and is waited for. Its state changes only through task_apply,
// whose one table (worker_pool.cpp) lists every transition.
enum class TaskState : uint32_t { kIdle, kQueued, kRunning, kEnded };
enum class TaskEvent : uint32_t {
    kPost,      // owner: hands it to a runner
    kStart,     // runner: takes it from the queue
    kFinish,    // runner: the last piece is done, or the stop request was seen
    kCancel,    // owner: a queued task goes back without running
    kStop,      // owner: a running task is asked to end after its piece
    kCollect,   // owner: an ended task is its own again
};

// One piece of the task's work; false once nothing is left.
using TaskPiece = bool (*)(void* context);

struct BackgroundTask {
    TaskPiece piece = nullptr;
    void* context = nullptr;
    uint64_t due = 0;                                 // sooner first (a frame number, say)
    std::atomic<TaskState> state{TaskState::kIdle};
    std::atomic<bool> stop{false};                    // set by kStop, read between pieces
};

// Applies `event` to the task as the table says; false (and nothing changes)
// when the event does not apply to the state it is in.
bool task_apply(BackgroundTask& task, TaskEvent event);

// Runs a started task's pieces on the calling thread, at most `pieces` of
// them (0: no limit) or until it is done or asked to stop; then, if it is
// done or asked to stop, finishes it. Returns true when it ended.
bool task_run_pieces(BackgroundTask& task, uint32_t pieces);

// Where background tasks run: post hands a task over (false: not taken, it
// stays idle); take_back returns once the task is idle again, whatever state
// it was in, having cancelled it or stopped it and waited for its piece.
struct TaskRunner {
    bool (*post)(void* self, BackgroundTask& task) = nullptr;
    void (*take_back)(void* self, BackgroundTask& task) = nullptr;
    void* self = nullptr;
};

constexpr uint32_t kTaskQueue = 1024;   // background tasks queued at most

// ---- The thread budget ------------------------------------------------------
//
// Several renders in one process (the songs of a batch, a player's streams)
// share one budget of threads, so that together they keep the cores busy and
// no more: each thread that renders holds one thread of it (a seat), and a
// pool takes the workers of each shared batch and of each background task
// from what the seats leave, giving them back as soon as the batch or the
// task is done. A render that waits, works alone or has ended thus leaves
// its share to the others. Taking never waits: a pool that finds nothing
// left runs the batch on its caller alone. The seats are counted even when
// they are more than the budget (spare then goes below zero, and no pool
// takes a worker until enough of them are given up).
struct ThreadBudget {
    std::atomic<int32_t> spare{0};   // threads that seats and pools do not hold
    std::atomic<int32_t> total{0};
};

// The process's budget, shared by every render that does not bring its own:
// one thread per core the process may use.
ThreadBudget& process_thread_budget();
// Sets the budget's size (1..1024); the threads held stay held, and what is
// spare follows the difference. Any thread, at any time.
void budget_set_total(ThreadBudget& budget, uint32_t threads);
// Takes up to `want` spare threads and returns how many it took (0 when none
// is spare); budget_give hands them back.
uint32_t budget_take(ThreadBudget& budget, uint32_t want);
void budget_give(ThreadBudget& budget, uint32_t count);

// A thread's seat in a budget: budget_sit counts the calling thread,
// budget_rise gives the seat back. A thread that already holds a seat for
// longer (a batch's song) says so to what it runs instead of sitting again
// (RunSettings::thread_seated).
struct BudgetSeat {
    ThreadBudget* budget = nullptr;
};
BudgetSeat budget_sit(ThreadBudget& budget);
void budget_rise(BudgetSeat& seat);

// A seat held for a scope: a batch's song, or one call of a render that is
// called from different threads (see pool_use_budget).
struct ScopedSeat {
    BudgetSeat seat;
    explicit ScopedSeat(ThreadBudget& budget) : seat(budget_sit(budget)) {}
    ~ScopedSeat() { budget_rise(seat); }
    ScopedSeat(const ScopedSeat&) = delete;
    ScopedSeat& operator=(const ScopedSeat&) = delete;
};

// The fields each side writes in a batch sit on cache lines of their own, so
// that the caller's and the workers' writes do not slow each other down.
struct WorkerPool {
    uint32_t threads = 1;                    // threads batches may use, calling thread included
    uint32_t started = 1;                    // threads running, calling thread included
    uint64_t start_after_ns = 5'000'000;     // tests set 0: workers from the first batch on, every batch shared
    uint64_t alone_ns = 0;                   // batches run on the caller before the workers started
    uint64_t share_ns = 100'000;             // a thread's least work in a shared batch; tests set 0
    uint64_t min_batch_ns = 300'000;         // the least work of a batch worth sharing at all
    // Cores the process may use, and how many of them other work leaves
    // free, from the kernel's count of runnable threads (looked at every
    // 10 ms at most; tests put their own count in its place).
    uint32_t cores = 1;
    uint32_t free_cores = 1;
    uint64_t free_checked_ns = 0;
    uint32_t (*runnable_threads)() = nullptr;   // null: /proc/loadavg's count
    PoolRate rates[static_cast<uint32_t>(PoolSite::kCount)];
    // After repeated stalls (see above).
    uint32_t alone_batches = 0;              // batches still to run on the caller alone
    uint32_t strikes = 0;                    // stalls not yet forgiven
    uint32_t clean_batches = 0;              // shared batches since the last stall or forgiveness
    // Called before each worker thread is made; tests throw from it to stand
    // for a thread that cannot be made.
    void (*before_spawn)(uint32_t worker) = nullptr;
    // The budget the workers come from (pool_use_budget); null: the pool's
    // threads are its own. The caller's seat in it, held until pool_stop.
    ThreadBudget* budget = nullptr;
    BudgetSeat seat;
    std::thread workers[kMaxWorkers];
    // Written once per batch by the caller, read by the workers.
    alignas(64) std::atomic<uint32_t> batch{0};   // low half of the batch number, slept on
    std::atomic<bool> stopping{false};
    std::atomic<PoolTask> task{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<uint32_t> count{0};
    alignas(64) std::atomic<uint64_t> ticket{0};  // batch << 32 | next task number
    std::atomic<uint64_t> places{0};              // batch << 32 | workers that may still join it
    alignas(64) std::atomic<uint32_t> unfinished{0};   // tasks of the batch not yet done
    std::atomic<bool> caller_asleep{false};            // the caller sleeps on `unfinished`
    alignas(64) std::atomic<uint32_t> sleepers{0};     // workers asleep or about to sleep on `batch`
    std::atomic<uint32_t> awake{0};                    // workers not asleep
    std::atomic<uint32_t> ahead{0};                    // workers on a background task
    std::atomic<uint32_t> signal{0};                   // bumped by batches, tasks and stops; slept on
    // Background tasks waiting for a worker, under `tasks_lock`: a heap, the
    // one due soonest first.
    std::mutex tasks_lock;
    BackgroundTask* tasks[kTaskQueue];
    uint32_t tasks_queued = 0;
    std::atomic<uint32_t> tasks_waiting{0};            // tasks_queued, read without the lock
};

// The cores the process may use.
uint32_t usable_cores();

// The thread count a setting of 0 stands for: one per core the process may
// use, at most kDefaultThreadsMost. On the songs measured, more threads than
// that rendered no faster and only spent more processor time.
constexpr uint32_t kDefaultThreadsMost = 8;
uint32_t default_thread_count();

// Sets the pool up for `threads` threads (limited to 1..kMaxWorkers), the
// calling thread included; the workers start when the batches need them.
void pool_start(WorkerPool& pool, uint32_t threads);
// Runs tasks 0..count-1 and waits for all of them. One batch at a time: only
// the thread that started the pool calls it.
void pool_run(WorkerPool& pool, uint32_t count, PoolTask task, void* context, PoolWork work = {});
// The threads pool_run would give a batch of `count` tasks of this work now
// (1: the caller alone), so that a caller can lay a batch out for them.
uint32_t pool_threads_for(const WorkerPool& pool, uint32_t count, PoolWork work);
// Makes the started pool take its workers from `budget`, and seats the
// calling thread in it until pool_stop (which must then come on the same
// thread). A render whose batches come from different threads by turns (a
// stream read from a player's callbacks) passes seat_caller false and seats
// the thread of each call for the call's length instead.
void pool_use_budget(WorkerPool& pool, ThreadBudget& budget, bool seat_caller = true);
// Ends and joins the workers; the pool can be started again. A running
// background task ends after its piece; queued ones stay queued until their
// owners take them back.
void pool_stop(WorkerPool& pool);

// The pool as a runner of background tasks, on its workers only: none when
// the pool has one thread (post then takes nothing). Post and take_back are
// called by the thread that started the pool.
TaskRunner pool_task_runner(WorkerPool& pool);
