// The built-in read-only FM patch banks.
#pragma once
#include "opna/fm_patch.h"

constexpr int kMelodicPatches = 73;   // indexed by program % 73
constexpr int kDrumPatches = 9;       // indexed through the FM drum map
constexpr int kRayPatches = 254;      // indexed by RAY voice number 0..253

extern const FmPatch fm_melodic_bank[kMelodicPatches];
extern const FmPatch fm_drum_bank[kDrumPatches];
extern const FmPatch ray_patch_bank[kRayPatches];
