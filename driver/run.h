#pragma once
#include <string>

#include "driver/options.h"

// The whole program: options, the two passes, the output file, the preview
// and the summary. Returns the exit status.
int run_melkora(int argc, char** argv);

// One song from its path to `output_name`, with the settings of `options`
// (its positional numbers, then its named settings). Returns the exit status.
int render_one_song(Console& console, const Options& options, const char* song, const std::string& output_name);
