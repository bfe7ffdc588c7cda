#pragma once
#include <cstdint>
#include <optional>

#include "channel/channel_table.h"
#include "nes/nes_apu.h"
#include "opna/fm_apu.h"
#include "opna/fm_patch.h"

// The one route from the song interpreters to the voice pools. `fm_patch` is
// the patch of an Fm note on, `ssg_record` the record of an Ssg note on; both
// may be null otherwise. Returns the FM slot taken by an Fm/FmDrums key on.
std::optional<uint8_t> dispatch_note(uint8_t channel, uint8_t note, uint8_t velocity, uint8_t linear_velocity,
                                     const FmPatch* fm_patch, const SsgEnvelope* ssg_record, ChannelTable& table,
                                     NesApu& nes, FmApu& fm);
