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

}  // namespace

void note_log_key_on(FmNoteLog& log, uint8_t slot, uint16_t tag) {
    if (log.hints.size() >= kMaxHints) return;
    if (log.open.empty()) log.open.resize(kChannels * 256);
    const uint32_t hint = static_cast<uint32_t>(log.hints.size());
    log.hints.push_back(FmKeyHint{log.now, kHintOpen, 0, false});
    log.open[tag].push_back(hint);
    log.pending.push_back(FmNoteLog::Pending{slot, hint});
}

void note_log_key_off(FmNoteLog& log, uint16_t tag) {
    if (log.open.empty() || log.open[tag].empty()) return;
    std::vector<uint32_t>& open = log.open[tag];
    end_hint(log, open.back(), true);
    open.pop_back();
}

void note_log_end_channel(FmNoteLog& log, uint8_t channel) {
    if (log.open.empty()) return;
    for (uint32_t note = 0; note < 256; ++note) {
        std::vector<uint32_t>& open = log.open[voice_tag(channel & 15, note)];
        for (uint32_t hint : open) end_hint(log, hint, false);
        open.clear();
    }
}

void note_log_advance(FmApu& fm, FmNoteLog& log, uint32_t frames) {
    if (frames == 0) return;
    for (const FmNoteLog::Pending& p : log.pending) {
        FmVoice& v = fm.fm_voices[p.slot];
        log.hints[p.hint].state = state_number(log, v);
        if (v.tag != 0) {
            v.tag = 0;
            fm.fm_active = static_cast<uint8_t>(fm.fm_active - 1);
        }
    }
    log.pending.clear();
    log.now += frames;
}
