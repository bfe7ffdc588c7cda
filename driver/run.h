#pragma once

// The whole program: options, the two passes, the output file, the preview
// and the summary. Returns the exit status.
int run_melkora(int argc, char** argv);
