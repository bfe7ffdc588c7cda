// --batch: several songs in one run, side by side on threads of this process,
// as many at once as the machine has cores, the largest files first, their
// renderers' threads from the process's one thread budget; each song's
// console text is printed whole, in the songs' order.
#pragma once
#include <string>
#include <vector>

#include "driver/options.h"

// Where each song is written: beside it (SONG.wav), or into `folder`
// (FOLDER/BASENAME.wav) when it is given.
std::vector<std::string> batch_output_names(const std::vector<const char*>& songs, const char* folder);

// Renders every song of options.batch_songs; returns the worst (highest) status.
int run_batch(const Options& options, Console& console);
