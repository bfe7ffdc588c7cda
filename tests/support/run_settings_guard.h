// Saves the process-wide run settings (run_settings, DefaultSynth and
// engine_settings) and restores them when the object goes, however the test
// ends; in between they hold the defaults with `default_synth`.
#pragma once
#include <cstdint>

#include "channel/channel_table.h"
#include "core/settings.h"

class RunSettingsGuard {
public:
    explicit RunSettingsGuard(SynthKind default_synth = SynthKind::NesPulse)
        : run_(run_settings), default_synth_(DefaultSynth), engine_(engine_settings) {
        run_settings = RunSettings{};
        DefaultSynth = default_synth;
        engine_settings = EngineSettings{};
    }
    ~RunSettingsGuard() {
        run_settings = run_;
        DefaultSynth = default_synth_;
        engine_settings = engine_;
    }
    RunSettingsGuard(const RunSettingsGuard&) = delete;
    RunSettingsGuard& operator=(const RunSettingsGuard&) = delete;

private:
    RunSettings run_;
    SynthKind default_synth_;
    EngineSettings engine_;
};
