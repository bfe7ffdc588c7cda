// --info: what rendering each song would do, writing nothing: its format,
// tracks, the frames and peak voices of the rendering pass (run in memory,
// its console text dropped) beside the counting pass's, the synthesizer of
// its melodic channels, its module mode and its markings (title, texts,
// tempo, ...), as text or (--json) as JSON.
#pragma once
#include "core/console.h"
#include "driver/options.h"

// Tells about every song of options.positionals and options.batch_songs with
// the named settings; returns the worst (highest) status, as rendering them
// would, or 1 for an option --info cannot take (-o, --play).
int run_info(const Options& options);
