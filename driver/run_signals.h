// Signals during a run.
//
// Every signal whose default action would end the program and that is not
// the report of a fault (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT and the
// real-time signals) asks every registered run to stop (through its stop
// flag) and makes the console non-blocking, so that a console pipe nobody
// reads cannot hold the program once it has been told to stop.
// A console pipe that closes is not a reason to stop: SIGPIPE is ignored and
// the console's writes simply fail from then on. An output beyond the file
// size limit is a failure to size the file (EFBIG), not a SIGXFSZ kill.
//
// A SIGBUS on a run's mapped output view (another process cut the file
// short) replaces the view with anonymous memory, so the renderer and the
// preview go on without faulting, asks that run to stop, and is reported by
// output_view_lost(); the run then removes its file with a message. Any other
// SIGBUS removes the registered temporary files that have a name (an unnamed
// one goes with the process), says so and exits at once.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/console.h"
#include "core/stop_flag.h"

// Runs at once that the handlers can reach: a batch's songs and the batch.
constexpr int kRunSlots = 65;

// Installs the handlers for runs whose console text goes through `console`.
void install_run_signals(const Console& console);

// Puts `stop` where the handlers set it; returns its slot, or -1 when every
// slot is taken (the run then cannot be stopped by a signal).
int register_run(StopFlag* stop);
void unregister_run(int slot);

// Guards the mapped view of the file at `path` (kept for the last-resort
// removal) until unguard_output_view().
void guard_output_view(int slot, uint8_t* view, size_t bytes, const char* path);
void unguard_output_view(int slot);
bool output_view_lost(int slot);

// At the end of a run: after an interruption, writes what the console takes
// without waiting, drops the rest, and gives the console its blocking mode back.
void settle_console(const Console& console);
