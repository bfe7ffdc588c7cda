// The FM notes of a song as a pass that renders nothing finds them: where
// each key on falls, the voice state it starts from, and how long it plays
// from that state until its key off or until an event on its channel changes
// it. The block renderer renders the stretches of notes still to come ahead
// of them from this list (opna/fm_prefetch.h). It is only a forecast: what a
// wrong one may cost, and why never a byte, is in opna/fm_render_contract.h.
//
// While a log is attached to an FmApu (FmApu::note_log), fm_note takes and
// keys off slots as always and tells the log which; at the next step of time
// the voice's state is taken (after every event of that frame has changed
// it). The pass renders nothing, so at each step the log moves the busy
// voices on as the renderer moves them and frees each in the frame the
// renderer would free it (the first in which none of its carriers still
// sounds): the slots a key on takes are those the rendering pass takes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <iterator>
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
    int64_t slot_hint[kFmSlots];                   // the open hint each slot plays, or -1
    struct Pending {
        uint8_t slot;
        uint32_t hint;
    };
    std::vector<Pending> pending;                  // keys on of the current frame
    FmNoteLog() { std::fill(std::begin(slot_hint), std::end(slot_hint), -1); }
};

// Fills `log` with a song's notes; false when it cannot.
using FmForecast = bool (*)(void* context, FmNoteLog& log);

// fm_note's records (see above): slot `slot` keyed on, or keyed off.
void note_log_key_on(FmNoteLog& log, uint8_t slot);
void note_log_key_off(FmNoteLog& log, int slot);
// The channel's voices change (a retune, the single-voice rule): their notes'
// forecasts end here.
void note_log_end_channel(FmNoteLog& log, const FmApu& fm, uint8_t channel);

// Time moves on by `frames`: the keys on of the frame before take their
// states, and the busy voices move on, those whose carriers all fall silent
// in these frames freed.
void note_log_advance(FmApu& fm, FmNoteLog& log, uint32_t frames);
