/*
 * Packs the FM-family channels in ascending order, then weighs their count and the voice tags to
 * skip idle calls.
 */
#include "opna/fm_mixed_channels.h"

namespace {

constexpr bool is_fm_family(SynthKind kind) {
    return kind == SynthKind::Fm || kind == SynthKind::FmDrums || kind == SynthKind::Ssg;
}

}  // namespace

void find_mixed_channels(const ChannelTable& table, MixedChannels& m) {
    m.count = 0;
    for (int c = 0; c < kChannels; ++c) {
        m.is_mixed[c] = is_fm_family(table.channels[c].synth_kind);
        if (!m.is_mixed[c]) continue;
        // Gains and channel share the packed index, so count advances only after both.
        m.gains[m.count] = channel_gains(table, c);
        m.channel[m.count++] = c;
    }
}

bool any_ssg_busy(const FmApu& fm) {
    for (int n = 0; n < kSsgVoices; ++n)
        if (fm.ssg_voices[n].tag != 0) return true;
    return false;
}

bool fm_skip_if_idle(FmApu& fm, const MixedChannels& m, uint32_t frames) {
    if (m.count != 0 || any_ssg_busy(fm)) return false;
    for (int s = 0; s < kFmSlots; ++s)
        if (fm.fm_voices[s].tag != 0) return false;
    // Keeps the LFO phase of later voices independent of skipped frames.
    fm.lfo_clock += frames;
    return true;
}
