/*
 * Keeps a forecast of FM notes while time advances without rendering. Key events open and close
 * hints, with slot_hint linking each slot to its open one. A new hint waits in pending until
 * note_log_advance stores its voice's start state, then ages and frees the voices. Events of a
 * frame must therefore be logged before the advance that leaves it.
 */
#include "opna/fm_note_log.h"

#include <algorithm>
#include <cstring>

#include "opna/fm_operator.h"
#include "opna/fm_stretch_cache.h"

namespace {

void end_hint(FmNoteLog& log, int64_t& slot_hint, bool keyed_off) {
    if (slot_hint < 0) return;
    FmKeyHint& h = log.hints[static_cast<size_t>(slot_hint)];
    slot_hint = -1;
    if (h.frames != kHintOpen) return;
    // Capped one below kHintOpen so that a closed length never reads as still open.
    h.frames = static_cast<uint32_t>(std::min<uint64_t>(log.now - h.frame, kHintOpen - 1));
    h.keyed_off = keyed_off;
}

uint32_t state_number(FmNoteLog& log, const FmVoiceState& v) {
    const uint64_t hash = fm_state_hash(v);
    const auto [first, last] = log.state_index.equal_range(hash);
    // Different states can share a hash, so the bytes decide.
    for (auto it = first; it != last; ++it)
        if (std::memcmp(&log.states[it->second], &v, sizeof v) == 0) return it->second;
    const uint32_t n = static_cast<uint32_t>(log.states.size());
    log.states.push_back(v);
    log.hashes.push_back(hash);
    log.state_index.emplace(hash, n);
    return n;
}

// Moves a voice that is not rendered `frames` frames on, as the renderer
// moves its sample_clock, and frees it in the frame the renderer would: only
// the release ends a voice (release_frames_left), so neither the envelope
// nor a sample is needed. True when the voice ends.
bool age_voice(FmVoice& v, uint32_t frames) {
    // Strictly more must be left: with 100 frames left, a step of 100 ends the voice.
    if ((v.voice_status & kStatusKeyOffBits) == 0 || release_frames_left(v) > frames) {
        v.sample_clock += frames;
        return false;
    }
    clear_freed_voice(v);
    return true;
}

}  // namespace

void note_log_key_on(FmNoteLog& log, uint8_t slot) {
    end_hint(log, log.slot_hint[slot], false);
    // When full, the slot keeps -1 from end_hint, so its later key off changes no other note's
    // hint.
    if (log.hints.size() >= kMaxHints) return;
    log.slot_hint[slot] = static_cast<int64_t>(log.hints.size());
    log.hints.push_back(FmKeyHint{log.now, kHintOpen, 0, false});
    log.pending.push_back(FmNoteLog::Pending{slot, static_cast<uint32_t>(log.slot_hint[slot])});
}

void note_log_key_off(FmNoteLog& log, int slot) {
    if (slot >= 0 && slot < kFmSlots) end_hint(log, log.slot_hint[slot], true);
}

void note_log_end_channel(FmNoteLog& log, const FmApu& fm, uint8_t channel) {
    for (int s = 0; s < kFmSlots; ++s) {
        const FmVoice& v = fm.fm_voices[s];
        if (v.tag != 0 && (v.tag >> 8) == (channel & 15)) end_hint(log, log.slot_hint[s], false);
    }
}

void note_log_advance(FmApu& fm, FmNoteLog& log, uint32_t frames) {
    if (frames == 0) return;
    // Taken before the ageing below moves sample_clock or frees the voice.
    for (const FmNoteLog::Pending& p : log.pending) log.hints[p.hint].state = state_number(log, fm.fm_voices[p.slot]);
    log.pending.clear();
    for (int s = 0; s < kFmSlots; ++s) {
        FmVoice& v = fm.fm_voices[s];
        if (v.tag == 0) continue;
        if (age_voice(v, frames)) {
            fm.fm_active = static_cast<uint8_t>(fm.fm_active - 1);
            end_hint(log, log.slot_hint[s], false);
        }
    }
    log.now += frames;
}
