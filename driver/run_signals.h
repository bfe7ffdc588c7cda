// Signals during a run.
//
// SIGINT, SIGTERM and SIGHUP ask the pass in progress to stop (through
// the run's stop flag) and make the console non-blocking, so that a console
// pipe nobody reads cannot hold the program once it has been told to stop.
// A console pipe that closes is not a reason to stop: SIGPIPE is ignored and
// the console's writes simply fail from then on. An output beyond the file
// size limit is a failure to size the file (EFBIG), not a SIGXFSZ kill.
//
// A SIGBUS on the output's mapped view (another process cut the file short)
// replaces the view with anonymous memory, so the renderer and the preview go
// on without faulting, asks the run to stop, and is reported by
// output_view_lost(); the run then removes its file with a message. Any other
// SIGBUS removes the registered temporary file, says so and exits at once.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/console.h"
#include "core/stop_flag.h"

// The stop flag the handlers set; the run hands it to its passes.
StopFlag& run_stop_flag();

// Installs the handlers for a run whose console text goes through `console`.
void install_run_signals(const Console& console);

// Guards the mapped view of the file at `path` (kept for the last-resort
// removal) until unguard_output_view().
void guard_output_view(uint8_t* view, size_t bytes, const char* path);
void unguard_output_view();
bool output_view_lost();

// At the end of a run: after an interruption, writes what the console takes
// without waiting, drops the rest, and gives the console its blocking mode back.
void settle_console(const Console& console);
