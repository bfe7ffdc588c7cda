#include "core/settings.h"

RunSettings run_settings;
uint32_t DefaultSynth = 0;
EngineSettings engine_settings;
