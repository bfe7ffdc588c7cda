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
// that the pass, which never renders, never runs out of slots. The log keeps
// slots of its own instead, as the renderer would: a key on takes the lowest
// one free, a key off ends the note in the lowest one of its key not keyed
// off yet, and a slot is free again once its release has run out, as far as
// the release lengths of the voice's carriers tell.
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
    struct Slot {
        uint16_t tag;                              // 0: free
        bool keyed_off;
        uint64_t ends_at;                          // once keyed off: the frame its release has run out
        uint32_t lasts;                            // its carriers' longest release
        int64_t hint;                              // the note it plays from its start state, or -1
    };
    Slot slots[kFmSlots] = {};
    struct Pending {
        uint8_t slot;                              // FmApu's
        uint8_t log_slot;
        uint32_t hint;
    };
    std::vector<Pending> pending;                  // keys on of the current frame
};

// Fills `log` with a song's notes; false when it cannot.
using FmForecast = bool (*)(void* context, FmNoteLog& log);

// The hash the stretch cache keys states on.
uint64_t fm_state_hash(const FmVoiceState& v);

// fm_note's records (see above).
void note_log_key_on(FmNoteLog& log, uint8_t slot, uint16_t tag);
void note_log_key_off(FmNoteLog& log, uint16_t tag);
// Every note of the channel ends its forecast here: a retune changes its
// voices' states.
void note_log_end_channel(FmNoteLog& log, uint8_t channel);
// The single-voice rule: the channel's notes end their forecasts, and the
// lowest of its slots not keyed off yet is keyed off with a short release.
void note_log_take_away(FmNoteLog& log, uint8_t channel);

// Time moves on by `frames`: the keys on of the frame before take their
// states and free their slots.
void note_log_advance(FmApu& fm, FmNoteLog& log, uint32_t frames);
