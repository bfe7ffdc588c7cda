#include "opna/fm_note_log.h"

#include <algorithm>
#include <cstring>

#include "core/common.h"

uint64_t fm_state_hash(const FmVoiceState& v) {
    uint64_t words[sizeof(FmVoiceState) / 8];
    static_assert(sizeof(FmVoiceState) % 8 == 0);
    std::memcpy(words, &v, sizeof words);
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint64_t w : words) {
        h ^= w;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    return h;
}

namespace {

void end_hint(FmNoteLog& log, uint32_t hint, bool keyed_off) {
    FmKeyHint& h = log.hints[hint];
    if (h.frames != kHintOpen) return;
    h.frames = static_cast<uint32_t>(std::min<uint64_t>(log.now - h.frame, kHintOpen - 1));
    h.keyed_off = keyed_off;
}

uint32_t state_number(FmNoteLog& log, const FmVoiceState& v) {
    const uint64_t hash = fm_state_hash(v);
    const auto [first, last] = log.state_index.equal_range(hash);
    for (auto it = first; it != last; ++it)
        if (std::memcmp(&log.states[it->second], &v, sizeof v) == 0) return it->second;
    const uint32_t n = static_cast<uint32_t>(log.states.size());
    log.states.push_back(v);
    log.hashes.push_back(hash);
    log.state_index.emplace(hash, n);
    return n;
}

void key_off_log_slot(FmNoteLog& log, FmNoteLog::Slot& k, uint32_t release) {
    k.keyed_off = true;
    k.ends_at = log.now + release + 2;
    if (k.hint >= 0) end_hint(log, static_cast<uint32_t>(k.hint), true);
    k.hint = -1;
}

}  // namespace

void note_log_key_on(FmNoteLog& log, uint8_t slot, uint16_t tag) {
    int free = 0;
    while (free < kFmSlots) {
        const FmNoteLog::Slot& k = log.slots[free];
        if (k.tag == 0 || (k.keyed_off && k.ends_at <= log.now)) break;
        ++free;
    }
    if (free == kFmSlots) return;   // the renderer would drop the note
    FmNoteLog::Slot& k = log.slots[free];
    k = FmNoteLog::Slot{tag, false, 0, 0, -1};
    if (log.hints.size() >= kMaxHints) return;
    k.hint = static_cast<int64_t>(log.hints.size());
    log.hints.push_back(FmKeyHint{log.now, kHintOpen, 0, false});
    log.pending.push_back(FmNoteLog::Pending{slot, static_cast<uint8_t>(free), static_cast<uint32_t>(k.hint)});
}

void note_log_key_off(FmNoteLog& log, uint16_t tag) {
    for (FmNoteLog::Slot& k : log.slots) {
        if (k.tag == tag && tag != 0 && !k.keyed_off) {
            key_off_log_slot(log, k, k.lasts);
            return;
        }
    }
}

void note_log_end_channel(FmNoteLog& log, uint8_t channel) {
    for (FmNoteLog::Slot& k : log.slots) {
        if (k.tag == 0 || (k.tag >> 8) != (channel & 15) || k.hint < 0) continue;
        end_hint(log, static_cast<uint32_t>(k.hint), false);
        k.hint = -1;
    }
}

void note_log_take_away(FmNoteLog& log, uint8_t channel) {
    note_log_end_channel(log, channel);
    for (FmNoteLog::Slot& k : log.slots) {
        if (k.tag != 0 && (k.tag >> 8) == (channel & 15) && !k.keyed_off) {
            key_off_log_slot(log, k, 64);
            return;
        }
    }
}

void note_log_advance(FmApu& fm, FmNoteLog& log, uint32_t frames) {
    if (frames == 0) return;
    for (const FmNoteLog::Pending& p : log.pending) {
        FmVoice& v = fm.fm_voices[p.slot];
        log.hints[p.hint].state = state_number(log, v);
        uint32_t lasts = 0;
        for (int k = 0; k < 4; ++k)
            if (v.voice_status & carrier_bit(k)) lasts = std::max(lasts, v.operators[k].release_samples);
        FmNoteLog::Slot& k = log.slots[p.log_slot];
        if (k.hint == static_cast<int64_t>(p.hint)) k.lasts = lasts;
        if (v.tag != 0) {
            v.tag = 0;
            fm.fm_active = static_cast<uint8_t>(fm.fm_active - 1);
        }
    }
    log.pending.clear();
    log.now += frames;
}
