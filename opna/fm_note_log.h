// The FM notes of a song as a pass that renders nothing finds them: where
// each key on falls, the voice state it starts from, and how long it lasts
// until its key off or until an event on its channel changes it. The block
// renderer uses the list to render the stretches of notes still to come on
// spare threads (opna/fm_prefetch.h). It is only a forecast: the rendering
// pass looks every state up again by its exact bytes, so a forecast that
// misses costs time, never a byte.
//
// While a log is attached to an FmApu (FmApu::note_log), fm_note records
// each key on; at the next step of time the voice's state is taken (after
// every event of that frame has changed it) and the slot is freed again, so
// that the pass, which never renders, never runs out of slots.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "opna/fm_apu.h"

constexpr uint32_t kHintOpen = UINT32_MAX;         // no key off seen yet
constexpr uint32_t kMaxHints = 1u << 22;           // notes logged at most

struct FmKeyHint {
    uint64_t frame;        // the key on's frame in the pass
    uint32_t frames;       // frames it plays from that state, or kHintOpen
    uint32_t state;        // index in FmNoteLog::states
    bool keyed_off;        // it ends with its key off (not with a change of its channel)
};

struct FmNoteLog {
    uint64_t now = 0;                              // frames of the pass so far
    std::vector<FmKeyHint> hints;                  // in time order
    std::vector<FmVoiceState> states;              // distinct start states
    std::vector<uint64_t> hashes;                  // their fm_state_hash
    std::unordered_multimap<uint64_t, uint32_t> state_index;   // by hash
    std::vector<std::vector<uint32_t>> open;       // by voice tag: hints not yet ended, oldest first
    struct Pending {
        uint8_t slot;
        uint32_t hint;
    };
    std::vector<Pending> pending;                  // keys on of the current frame
};

// The hash the stretch cache keys states on.
uint64_t fm_state_hash(const FmVoiceState& v);

// fm_note's records (see above). A key off ends the newest note of its key
// still open: the renderer keys off the lowest slot, and a note struck again
// over a held one mostly takes a lower slot than it, one freed since.
void note_log_key_on(FmNoteLog& log, uint8_t slot, uint16_t tag);
void note_log_key_off(FmNoteLog& log, uint16_t tag);
// Every note of the channel ends its forecast here (a retune, or the
// single-voice rule's key off).
void note_log_end_channel(FmNoteLog& log, uint8_t channel);

// Time moves on by `frames`: the keys on of the frame before take their
// states and free their slots.
void note_log_advance(FmApu& fm, FmNoteLog& log, uint32_t frames);
