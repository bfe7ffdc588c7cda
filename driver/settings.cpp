/*
 * Defines the global run settings and DefaultSynth, which starts at 0.
 */
#include "driver/settings.h"

RunSettings run_settings;
uint32_t DefaultSynth = 0;
