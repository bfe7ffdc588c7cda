#pragma once
#include <cstdint>
#include <optional>

#include "channel/channel_table.h"
#include "nes/nes_apu.h"
#include "opna/fm_apu.h"
#include "opna/fm_patch.h"

// A note on (velocity != 0) or off, as a song interpreter hands it over.
struct NoteEvent {
    uint8_t channel;
    uint8_t note;
    uint8_t velocity;
    uint8_t linear_velocity = 0;               // FM: 1 scales the output by the velocity, 0 the carriers' levels
    const FmPatch* fm_patch = nullptr;         // the patch of an Fm note on
    const SsgEnvelope* ssg_record = nullptr;   // the record of an Ssg note on
};

// The one route from the song interpreters to the voice pools; fm_renderer
// is the FM voices' renderer (may be null). Returns the FM slot taken by an
// Fm/FmDrums key on.
std::optional<uint8_t> dispatch_note(const NoteEvent& event, ChannelTable& table, NesApu& nes, FmApu& fm,
                                     FmRenderer* fm_renderer);
