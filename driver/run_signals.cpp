/*
 * Keeps a fixed table of the runs in progress and lets the signal handlers reach them through
 * atomics. A run takes a slot with register_run, guards its mapped output while it has one, and
 * gives the slot back with unregister_run. One handler passes a signal number to the registered
 * stop flags; the other deals with faults on a mapped view. install_run_signals fills the console
 * descriptor, flags and message before it installs the handlers that read them, and settle_console
 * puts the console's flags back afterwards.
 */
#include "driver/run_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/console.h"
#include "api/exit_status.h"
#include "core/stop_flag.h"

namespace {

// What a handler may touch of one run.
struct RunSlot {
    // Null marks the slot as free.
    std::atomic<StopFlag*> stop{nullptr};
    std::atomic<uint8_t*> view{nullptr};
    std::atomic<size_t> view_bytes{0};
    // Outlives the guard: it is cleared only when the run gives up its slot.
    std::atomic<bool> view_lost{false};
    // Empty when there is no path or it does not fit; the bus handler then has nothing to unlink.
    char view_path[4096];
};

RunSlot g_runs[kRunSlots];
pthread_t g_main_thread;
int g_console_fd = -1;
int g_console_flags = 0;
std::atomic<bool> g_console_nonblocking{false};

// The last-resort message, converted to the console's encoding beforehand.
char g_bus_message[512];
size_t g_bus_message_length = 0;

extern "C" void on_stop_signal(int signal_number) {
    // The handler can interrupt code that is about to read errno after a failed call.
    const int saved_errno = errno;
    for (RunSlot& run : g_runs)
        if (StopFlag* stop = run.stop.load(); stop != nullptr) stop->reason.store(signal_number);
    // The exchange lets only the first signal change the flags.
    if (g_console_fd >= 0 && !g_console_nonblocking.exchange(true))
        fcntl(g_console_fd, F_SETFL, g_console_flags | O_NONBLOCK);
    // A signal taken by a worker or the preview thread would leave the main
    // thread blocked in a console write: it gets the signal too.
#if !defined(__EMSCRIPTEN__)
    if (!pthread_equal(pthread_self(), g_main_thread)) pthread_kill(g_main_thread, signal_number);
#endif
    errno = saved_errno;
}

extern "C" void on_bus_error(int, siginfo_t* info, void*) {
    const int saved_errno = errno;
    uint8_t* const at = static_cast<uint8_t*>(info->si_addr);
    for (RunSlot& run : g_runs) {
        uint8_t* const view = run.view.load();
        const size_t bytes = run.view_bytes.load();
        // The range is half open: a view of 8192 bytes at 0x1000 covers 0x2fff but not 0x3000.
        if (view == nullptr || at < view || at >= view + bytes) continue;
        // MAP_FIXED puts the new pages at the same addresses, so pointers into the view stay valid
        // and the faulting access succeeds when it is retried after the return.
        if (mmap(view, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            break;
        // Set before the stop flag, so a run that sees the stop can already see why.
        run.view_lost.store(true);
        if (StopFlag* stop = run.stop.load(); stop != nullptr) stop->reason.store(SIGBUS);
        errno = saved_errno;
        return;
    }
    for (RunSlot& run : g_runs)
        if (run.view.load() != nullptr && run.view_path[0] != '\0') unlink(run.view_path);
    if (g_console_fd >= 0 && write(g_console_fd, g_bus_message, g_bus_message_length) < 0) {
        // Nothing more can be done about a console that does not take it.
    }
    // _exit skips the exit handlers and stdio flushing, which must not run inside a signal
    // handler.
    _exit(exit_code(ExitStatus::OutputLost));
}

}  // namespace

void install_run_signals(const Console& console) {
    const int console_fd = fileno(console_stream(console));
    g_main_thread = pthread_self();
    g_console_fd = console_fd;
    g_console_flags = fcntl(console_fd, F_GETFL);
    if (g_console_flags < 0) g_console_fd = -1;

    // The text is converted here, in normal context, so that the handler needs only a plain write
    // of ready bytes.
    Console converted = console_like(console, fmemopen(g_bus_message, sizeof g_bus_message, "w"));
    if (converted.stream != nullptr) {
        say_text(converted, "\nファイルが他のプロセスによって切り詰められたため、終了します。\n");
        std::fflush(converted.stream);
        g_bus_message_length = static_cast<size_t>(std::max(0L, std::ftell(converted.stream)));
        std::fclose(converted.stream);
    }

    // No SA_RESTART is set, so a blocked console write returns with EINTR or a short count instead
    // of resuming.
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    // A signal ignored when the program started (nohup, a script's background
    // job) stays ignored.
    auto catch_signal = [&stop](int signal_number) {
        struct sigaction was {};
        if (sigaction(signal_number, nullptr, &was) == 0 && (was.sa_flags & SA_SIGINFO) == 0 && was.sa_handler == SIG_IGN)
            return;
        sigaction(signal_number, &stop, nullptr);
    };
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                    SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT})
        catch_signal(signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) catch_signal(signal_number);
    struct sigaction bus {};
    bus.sa_sigaction = on_bus_error;
    bus.sa_flags = SA_SIGINFO;
    sigemptyset(&bus.sa_mask);
    sigaction(SIGBUS, &bus, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// The compare-exchange keeps two threads from claiming the same slot. `expected` is reset for each
// slot because a failed exchange overwrites it.
int register_run(StopFlag* stop) {
    for (int slot = 0; slot < kRunSlots; ++slot) {
        StopFlag* expected = nullptr;
        if (g_runs[slot].stop.compare_exchange_strong(expected, stop)) return slot;
    }
    return -1;
}

void unregister_run(int slot) {
    if (slot < 0) return;
    unguard_output_view(slot);
    g_runs[slot].view_lost.store(false);
    // Cleared last: from here another run may claim the slot, and it must not find the old view or
    // loss mark.
    g_runs[slot].stop.store(nullptr);
}

void guard_output_view(int slot, uint8_t* view, size_t bytes, const char* path) {
    if (slot < 0) return;
    RunSlot& run = g_runs[slot];
    const size_t length = std::strlen(path);
    run.view_path[0] = '\0';
    if (length < sizeof run.view_path) std::memcpy(run.view_path, path, length + 1);
    run.view_bytes.store(bytes);
    // Stored last, so a handler that sees the view also finds its size and path.
    run.view.store(view);
}

void unguard_output_view(int slot) {
    if (slot < 0) return;
    g_runs[slot].view.store(nullptr);
    g_runs[slot].view_path[0] = '\0';
}

bool output_view_lost(int slot) { return slot >= 0 && g_runs[slot].view_lost.load(); }

void settle_console(const Console& console) {
    if (!g_console_nonblocking.load()) return;
    FILE* stream = console_stream(console);
    std::fflush(stream);
    // Drops what the flush could not write, so no later flush waits on it once the console blocks
    // again.
    __fpurge(stream);
    fcntl(g_console_fd, F_SETFL, g_console_flags);
}
