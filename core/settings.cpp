/*
 * Defines the program-wide settings objects; DefaultSynth starts as Silent.
 */
#include "core/settings.h"

RunSettings run_settings;
SynthKind DefaultSynth = SynthKind::Silent;
EngineSettings engine_settings;
SongSettings song_settings;
