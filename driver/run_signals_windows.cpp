// Stopping a run on Windows (see driver/run_signals.h): Ctrl-C and
// Ctrl-Break ask every registered run to stop as SIGINT does elsewhere;
// closing the console window, logging off and shutting down as SIGTERM does.
// A file with a mapped view cannot be cut short on Windows, so the view of an
// output is never lost and needs no guard.
#include "driver/run_signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

std::atomic<StopFlag*> g_runs[kRunSlots];

BOOL WINAPI on_console_event(DWORD event) {
    const int signal_number = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
    for (std::atomic<StopFlag*>& run : g_runs)
        if (StopFlag* stop = run.load(); stop != nullptr) stop->reason.store(signal_number);
    return TRUE;
}

}  // namespace

void install_run_signals(const Console&) { SetConsoleCtrlHandler(on_console_event, TRUE); }

int register_run(StopFlag* stop) {
    for (int slot = 0; slot < kRunSlots; ++slot) {
        StopFlag* expected = nullptr;
        if (g_runs[slot].compare_exchange_strong(expected, stop)) return slot;
    }
    return -1;
}

void unregister_run(int slot) {
    if (slot >= 0) g_runs[slot].store(nullptr);
}

void guard_output_view(int, uint8_t*, size_t, const char*) {}
void unguard_output_view(int) {}
bool output_view_lost(int) { return false; }

void settle_console(const Console& console) { std::fflush(console_stream(console)); }
