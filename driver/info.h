// --info: what the counting pass finds in each song, without rendering it:
// its format, tracks, length, peak voices, the synthesizer its melodic
// channels would get and its module mode, as text or (--json) as JSON.
#pragma once
#include "core/console.h"
#include "driver/options.h"

// Counts every song of options.positionals with the named settings; returns
// the worst (highest) status, as rendering them would.
int run_info(const Options& options);
