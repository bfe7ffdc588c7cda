/*
 * Defines the patch banks; the header's extern declarations give them external linkage.
 */
#include "opna/fm_banks.h"

constexpr FmPatch fm_melodic_bank[kMelodicPatches] = {};
constexpr FmPatch fm_drum_bank[kDrumPatches] = {};
constexpr FmPatch ray_patch_bank[kRayPatches] = {};
