#include "opna/fm_render_reference.h"

#include "channel/mix.h"
#include "opna/fm_mixed_channels.h"
#include "opna/fm_operator.h"
#include "opna/render_fm.h"

void fm_render_reference(FmApu& fm, uint32_t count, StereoFrame* out, ChannelTable& table) {
    // The channels' kinds and pans do not change inside a call.
    MixedChannels m;
    find_mixed_channels(table, m);
    if (fm_skip_if_idle(fm, m, count)) return;

    // Voices are neither taken nor retuned inside a call, only freed, so the
    // busy list and the operators' constants hold for the whole call.
    VoiceConstants constants[kFmSlots];
    VoiceRun runs[kFmSlots];
    uint8_t busy[kFmSlots];
    int busy_count = 0;
    for (int s = 0; s < kFmSlots; ++s) {
        const FmVoice& v = fm.fm_voices[s];
        if (v.tag == 0) continue;
        constants[s] = voice_constants(v);
        runs[s] = voice_run_for(v.algorithm, false);
        busy[busy_count++] = static_cast<uint8_t>(s);
    }

    for (uint32_t i = 0; i < count; ++i) {
        for (int j = 0; j < m.count; ++j) table.channels[m.channel[j]].frame_sum = 0;

        const double lfo = fm_lfo_at(fm, fm.lfo_clock);
        for (int j = 0; j < busy_count; ++j) {
            const int s = busy[j];
            FmVoice& v = fm.fm_voices[s];
            if (v.tag == 0) continue;
            ChannelState& owner = table.channels[(v.tag >> 8) & 15];
            int16_t sample = 0;
            bool sounding = true;
            runs[s](v, constants[s], fm.sample_rate, &lfo, 1, &sample, nullptr, sounding);
            owner.frame_sum = add_i16(owner.frame_sum, sample);
            if (!sounding) fm.fm_active = static_cast<uint8_t>(fm.fm_active - 1);
        }
        ++fm.lfo_clock;

        render_ssg_frame(fm, table);

        for (int j = 0; j < m.count; ++j) mix_channel_frame(table, m.channel[j], out[i], m.gains[j]);
    }
}
